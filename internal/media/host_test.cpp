// The host: its options, tokens, and the admission of a viewer's carrier.
#include <gtest/gtest.h>

#include <regex>

#include "internal/media/harness_test.h"

namespace velmora::media::testing {
namespace {

TEST(Host, NewHostChecksItsOptionsInOrder) {
  Harness h;
  struct Case {
    std::function<void(Options&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](Options& o) { o.Launch = nullptr; }, "media: no launcher for the helper"},
      {[](Options& o) {
         o.Launch = nullptr;
         o.Dir.clear();
       },
       "media: no launcher for the helper"},
      {[](Options& o) { o.Dir.clear(); }, "media: no directory for the helper endpoint"},
      {[](Options& o) { o.Dir = std::string(61, 'd'); },
       "media: the directory of the helper endpoint is too long"},
      {[](Options& o) { o.HelperSID = nullptr; }, "media: no helper account"},
      {[](Options& o) { o.Dir = std::string(60, 'd'); }, ""},
  };
  for (const auto& c : cases) {
    Options o = h.Base();
    c.change(o);
    auto made = NewHost(std::move(o));
    if (c.error.empty()) {
      EXPECT_TRUE(made.has_value());
    } else {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error().Message(), c.error);
    }
  }
}

TEST(Host, NewHostCompletesEachFieldOnItsOwn) {
  Harness h;
  Options o = h.Base();
  o.Start = {};
  o.Timings = Timings{.Ping = 7s};
  o.PeerSID = nullptr;
  auto made = NewHost(std::move(o));
  ASSERT_TRUE(made.has_value());
  const Options& done = (*made)->options();
  EXPECT_EQ(done.Start, (StartParams{1920, 1080, 15, 2000}));
  Timings want = DefaultTimings();
  want.Ping = 7s;
  EXPECT_EQ(done.Timings, want);
  EXPECT_TRUE(static_cast<bool>(done.PeerSID));

  Options given = h.Base();
  given.Start = {1280, 720, 30, 4000};
  auto kept = NewHost(std::move(given));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ((*kept)->options().Start, (StartParams{1280, 720, 30, 4000}));
}

TEST(Host, TokensAre22UrlSafeCharactersAndDiffer) {
  const std::regex form("^[A-Za-z0-9_-]{22}$");
  const std::string a = newToken();
  const std::string b = newToken();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

// A carrier refused before any session: what the viewer is told and what Serve returns.
TEST(Serve, RefusesCarriersThatCannotStartASession) {
  Harness h;
  h.Start(h.Base());
  struct Case {
    std::string codecs;
    std::string token;
    bool paused;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"avc1.42E01F", std::string(22, 'A'), false, "stale"},
      {"avc1.42E01F", "", true, "user_ended"},
      {"vp8", "", false, "no_helper"},
  };
  for (const auto& c : cases) {
    h.DoVoid([&] { return h.host->Pause(h.Bound(), c.paused); });
    auto v = h.Open();
    v->v.Hello(c.codecs, c.token);
    auto state = v->v.NextNamed("state");
    ASSERT_TRUE(state) << c.reason;
    EXPECT_EQ(*state->Text("state"), "ended");
    EXPECT_EQ(*state->Text("reason"), c.reason);
    const auto served = v->Served();
    ASSERT_TRUE(served);
    EXPECT_EQ(*served, (Result{.Reason = c.reason, .Violation = {}}));
    EXPECT_TRUE(v->c->Closed());
  }
  EXPECT_TRUE(h.launcher.Pipes().empty());
  EXPECT_EQ(h.host->Current(), "");
}

TEST(Serve, AFirstFrameOtherThanHelloIsAViolation) {
  Harness h;
  h.Start(h.Base());
  auto v = h.Open();
  v->v.Send("ping", {{"id", std::string("1")}});
  auto state = v->v.NextNamed("state");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->Text("reason"), "error");
  const auto served = v->Served();
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, (Result{.Reason = "error", .Violation = "before_hello"}));
  ASSERT_TRUE(h.WaitLog("screen.violation"));
  EXPECT_EQ(h.FindLog("screen.violation")->Attr("role"), "viewer");
}

TEST(Serve, AViewerThatSaysNothingInTimeCostsNoSession) {
  Harness h;
  Options o = h.Base();
  o.Timings.ViewerHello = 50ms;
  h.Start(std::move(o));
  auto v = h.Open();
  const auto served = v->Served();
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, Result{});
  EXPECT_TRUE(v->c->Closed());
  EXPECT_FALSE(v->v.Next(50ms));
}

}  // namespace
}  // namespace velmora::media::testing
