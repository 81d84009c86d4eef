// The tunnel's fixed rules: timings, the cause tables, admission, the rate of opens, the path
// check and the choice of the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/enrol/errors.h"
#include "internal/net/failure.h"
#include "internal/net/websocket.h"
#include "internal/store/causes.h"
#include "internal/tunnel/admission.h"
#include "internal/tunnel/ending.h"
#include "internal/tunnel/messages.h"
#include "internal/tunnel/screen.h"
#include "internal/tunnel/timings.h"
#include "internal/tunnel/tunnel.h"

namespace velmora::tunnel {
namespace {

using namespace std::chrono_literals;

std::string causeOf(const base::Error& err) {
  const auto* e = base::As<endError>(err);
  return e != nullptr ? e->cause : "(no endError)";
}

// The words the tunnel writes to state.json must be words the state summary can explain.
TEST(Causes, EveryCauseHasASentence) {
  for (const std::string_view cause :
       {kCauseConnectionLost, kCauseNoAnswer, kCausePathSilent, kCauseProtocolViolation,
        kCauseClosedByServer, kCauseUnauthorized, kCauseRevoked, kCauseReplaced, kCauseUpdateNeeded,
        kCauseRateLimited, kCauseCertificate, kCauseUnreachable, kCauseServerError, kCauseRedirect,
        kCauseRefused, kCauseLocalProblem}) {
    EXPECT_TRUE(store::KnownCause(cause)) << cause;
  }
}

TEST(Timings, ZeroMeansDefaultsAndAGivenRecordIsKeptWhole) {
  EXPECT_EQ(*EffectiveTimings({}), DefaultTimings());
  EXPECT_EQ(DefaultTimings().BackoffMax, 60s);
  EXPECT_EQ(DefaultTimings().PathMisses, 4);

  Timings mine = DefaultTimings();
  mine.Dead = 5s;
  mine.PathMisses = 0;  // counts as 1, and is kept as given
  mine.CloseWait = 0s;  // a zero bound is allowed: it expires at once
  const auto used = EffectiveTimings(mine);
  ASSERT_TRUE(used);
  EXPECT_EQ(*used, mine);
  EXPECT_EQ(used->misses(), 1);
}

TEST(Timings, PeriodsAndBackoffThatWouldSpinAreRefused) {
  for (auto field : {&Timings::ProbeEvery, &Timings::PathEvery, &Timings::StreamPing,
                     &Timings::BackoffBase, &Timings::BackoffMax, &Timings::UpdateRetry}) {
    Timings t = DefaultTimings();
    t.*field = 0s;
    EXPECT_FALSE(EffectiveTimings(t));
    t.*field = -1s;
    EXPECT_FALSE(EffectiveTimings(t));
  }
}

TEST(Ending, RefusedUpgradeTable) {
  struct Case {
    int status;
    std::string body;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {301, "", "redirect"},
      {399, "", "redirect"},
      {401, "", "unauthorized"},
      {403, R"({"error":"revoked"})", "revoked"},
      {403, R"({"error":"revoked"} )", "refused"},
      {403, "{\"error\":\"revoked\"}\n", "refused"},
      {403, R"({"error": "revoked"})", "refused"},
      {426, R"({"error":"update_needed","protocols":[2],"x":1})", "update_needed"},
      {426, R"({"Error":"update_needed"})", "update_needed"},
      {426, R"({"error":"update_needed","protocols":"2"})", "refused"},
      {426, R"({"error":"other"})", "refused"},
      {426, "", "refused"},
      {429, "", "rate_limited"},
      {404, "", "refused"},
      {500, "", "server_error"},
      {503, "", "server_error"},
  };
  for (const auto& c : cases) {
    const base::Error err = base::Error::WithPayload(
        "refused", net::RefusedUpgrade{.status = c.status, .headers = {}, .body_start = c.body});
    const base::Error got = fromUpgrade(err);
    EXPECT_EQ(causeOf(got), c.cause) << c.status << " " << c.body;
    EXPECT_EQ(base::As<endError>(got)->code, -1);
  }
}

TEST(Ending, NoAnswerToTheUpgrade) {
  EXPECT_EQ(causeOf(fromUpgrade(net::MakeFailure(net::FailureKind::kCertificate, "bad"))),
            "certificate");
  EXPECT_EQ(causeOf(fromUpgrade(net::MakeFailure(net::FailureKind::kRefused, "no"))),
            "unreachable");
  // A proxy that answers CONNECT with 403 has not spoken for the server: no revocation.
  EXPECT_EQ(causeOf(fromUpgrade(net::MakeFailure(net::FailureKind::kProxy, "403", 403))),
            "unreachable");
}

TEST(Ending, NonceFailureTable) {
  using enrol::ProtocolError;
  using enrol::TransientError;
  struct Case {
    base::Error err;
    std::string cause;
    Duration wait;
  };
  const base::Error net = net::MakeFailure(net::FailureKind::kRefused, "no");
  const std::vector<Case> cases = {
      {enrol::ErrUpdateNeeded, "update_needed", 0s},
      {enrol::RateLimitedError::New(30), "rate_limited", 30s},
      {TransientError::New({net, 0, true, "certificate"}), "certificate", 0s},
      {TransientError::New({net, 502, false, ""}), "server_error", 0s},
      {TransientError::New({net, 0, false, "refused"}), "unreachable", 0s},
      {ProtocolError::New("x", true), "redirect", 0s},
      {ProtocolError::New("x"), "protocol_violation", 0s},
      {enrol::ErrSignatureRefused, "unauthorized", 0s},
      {base::Error("anything"), "unreachable", 0s},
  };
  for (const auto& c : cases) {
    const base::Error got = fromHTTPError(c.err);
    EXPECT_EQ(causeOf(got), c.cause) << c.err.Message();
    EXPECT_EQ(base::As<endError>(got)->retryIn, c.wait) << c.err.Message();
  }
}

TEST(Ending, CloseCodeTable) {
  const std::vector<std::pair<int, std::string>> cases = {
      {4401, "unauthorized"},     {4403, "revoked"},      {4409, "replaced"},
      {4426, "update_needed"},    {4429, "rate_limited"}, {1000, "closed_by_server"},
      {4400, "closed_by_server"},
  };
  for (const auto& [code, cause] : cases) {
    const base::Error got = fromClose(code);
    EXPECT_EQ(causeOf(got), cause) << code;
    EXPECT_EQ(base::As<endError>(got)->code, code);
  }
  EXPECT_EQ(causeOf(fromClose(std::nullopt)), "connection_lost");
  EXPECT_EQ(base::As<endError>(fromClose(std::nullopt))->code, -1);
  EXPECT_EQ(fromClose(1000).Message(), "closed_by_server (close 1000)");
}

TEST(Admission, RefusalOrder) {
  struct Case {
    openFacts facts;
    std::optional<std::string_view> word;
  };
  const std::vector<Case> cases = {
      // Paused comes first, whatever else holds.
      {{.paused = true, .media = true, .chosen = "vnc", .current = "vnc"}, kRefusePaused},
      {{.media = true, .chosen = "vnc", .current = "vnc", .haveHost = true}, kRefuseNotChosen},
      {{.media = true, .chosen = "own", .current = "", .haveHost = true}, kRefuseScreenDown},
      {{.media = true, .chosen = "own", .current = "own", .haveHost = false}, kRefuseScreenDown},
      {{.media = true, .chosen = "own", .current = "own", .haveHost = true}, std::nullopt},
      {{.chosen = "own", .current = "own"}, kRefuseNotChosen},
      // The own capture chosen but not answered: a VNC open passes and fails at its dial.
      {{.chosen = "own", .current = ""}, std::nullopt},
      {{.chosen = "vnc", .current = "vnc"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.facts), c.word) << c.facts.chosen << "/" << c.facts.current;
  }
}

TEST(Admission, TwentyOpensInTenSeconds) {
  openRate rate;
  const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(rate.openAllowed(t0 + i * 100ms)) << i;
  EXPECT_FALSE(rate.openAllowed(t0 + 9s));
  // The refused one was not recorded; the first drops out exactly 10 s after it came.
  EXPECT_TRUE(rate.openAllowed(t0 + 10s));
  EXPECT_FALSE(rate.openAllowed(t0 + 10s + 50ms));
}

TEST(Admission, PathMissesCountOnlyFailedPingsWithoutPongs) {
  pathCheck path;
  EXPECT_EQ(path.check(true), 1);
  EXPECT_EQ(path.check(true), 2);
  path.pong();  // a late pong still counts at the next check
  EXPECT_EQ(path.check(true), 0);
  EXPECT_EQ(path.check(true), 1);
  EXPECT_EQ(path.check(false), 0);
}

TEST(ScreenChoice, WhatIsOffered) {
  const auto vnc = [](std::string target, std::string password = {}) {
    return Screen{std::move(target), "vnc", "someone", base::Secret(password), ""};
  };
  EXPECT_EQ(checkScreen(Screen{"", "own", "", {}, "capture"}).Protocol, "own");
  EXPECT_TRUE(checkScreen(Screen{"", "own", "", {}, "other"}).Empty());
  EXPECT_TRUE(checkScreen(vnc("10.0.0.1:5900")).Empty());
  EXPECT_TRUE(checkScreen(vnc("127.0.0.1")).Empty());
  EXPECT_TRUE(checkScreen(Screen{"127.0.0.1:5900", "ftp", "", {}, ""}).Empty());

  const Screen local = checkScreen(vnc("localhost:5901", "secret"));
  EXPECT_EQ(local.Target, "127.0.0.1:5901");
  EXPECT_EQ(local.Username, "");
  EXPECT_EQ(local.Password.View(), "secret");
  // A password over 64 bytes is dropped, the screen still offered.
  const Screen long_password = checkScreen(vnc("[::1]:5900", std::string(65, 'a')));
  EXPECT_EQ(long_password.Target, "[::1]:5900");
  EXPECT_TRUE(long_password.Password.Empty());

  EXPECT_TRUE(checkScreen(Screen{"127.0.0.1:3389", "rdp", "Admin", {}, ""}).Empty());
  EXPECT_EQ(checkScreen(Screen{"127.0.0.1:3389", "rdp", "admin1", {}, ""}).Username, "admin1");
}

TEST(ScreenChoice, DialAddress) {
  EXPECT_EQ(dialAddress("localhost:5900"), "127.0.0.1:5900");
  EXPECT_EQ(dialAddress("127.0.0.1:5900"), "127.0.0.1:5900");
  EXPECT_EQ(dialAddress("[::1]:5900"), "[::1]:5900");
  EXPECT_EQ(dialAddress("localhost"), "localhost");
}

}  // namespace
}  // namespace velmora::tunnel

namespace velmora::tunnel {
namespace {

TEST(New, ChecksItsOptionsInOrder) {
  const auto valid = [] {
    Options o;
    o.Server = "https://link.example.com";
    o.DeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
    o.Seed = base::Secret(std::string(32, 's'));
    o.Target = "127.0.0.1:5900";
    o.Version = "1.75.0";
    o.OS = "windows 11 Pro";
    return o;
  };
  struct Case {
    std::function<void(Options&)> spoil;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The server comes first even when everything else is wrong too.
      {[](Options& o) {
         o.Server = "https://link.example.com:443";
         o.DeviceID = "x";
       },
       "the server address is not valid"},
      {[](Options& o) { o.DeviceID = "d_AAAAAAAAAAAAAAAAAAAAAB"; }, "the device id is not valid"},
      {[](Options& o) { o.Seed = base::Secret(std::string(31, 's')); }, "the key is not valid"},
      {[](Options& o) { o.Target = "10.0.0.1:5900"; },
       "the target is not valid: it must be 127.0.0.1, ::1 or localhost with a port"},
      {[](Options& o) { o.ScreenPassword = base::Secret(std::string(65, 'p')); },
       "the screen password must be 1 to 64 characters"},
      {[](Options& o) { o.Version = "1.75"; },
       "this build of the connector has no release version (MAJOR.MINOR.PATCH), so a server "
       "would refuse it; use a released build"},
      {[](Options& o) { o.OS = ""; }, "the system name is empty"},
      {[](Options& o) { o.Timings.PathEvery = std::chrono::seconds(1); },
       "the tunnel's timing ProbeEvery must be above zero"},
  };
  for (const auto& c : cases) {
    Options o = valid();
    c.spoil(o);
    const auto made = Tunnel::New(std::move(o));
    ASSERT_FALSE(made) << c.message;
    EXPECT_EQ(made.error().Message(), c.message);
  }
  EXPECT_TRUE(Tunnel::New(valid()));
}

}  // namespace
}  // namespace velmora::tunnel
