// The link loop against the fake link server: states, hello, pings, back-off, revocation, the
// close codes and the server's protocol violations.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/sign/key.h"
#include "internal/tunnel/ending.h"
#include "internal/tunnel/harness_test.h"

namespace velmora::tunnel::testing {
namespace {

TEST(Link, ConnectsSaysHelloAnswersPingsAndStops) {
  Harness h;
  h.Start(h.Base());
  auto conn = h.server.NextControl();
  ASSERT_NE(conn, nullptr);
  const auto hello = conn->NextText(R"({"t":"hello")");
  ASSERT_TRUE(hello);
  // The echo server stands in for the VNC server, so the probe finds the screen up.
  EXPECT_EQ(*hello,
            R"({"t":"hello","protocol":1,"version":"1.75.0","os":"linux test","screen":"up",)"
            R"("paused":false})");
  ASSERT_TRUE(h.WaitState(kLinkConnected));

  const auto& request = conn->Request();
  EXPECT_EQ(request.Header("Velmora-Link-Protocol").value_or(""), "1");
  EXPECT_EQ(request.Header("Velmora-Path-Check").value_or(""), "1");
  EXPECT_FALSE(request.Header("Velmora-Screen"));
  EXPECT_EQ(request.Header("Velmora-Instance").value_or("").size(), 22u);
  EXPECT_EQ(request.Header("User-Agent").value_or(""), "velmora-connect/1.75.0 (linux/amd64)");
  EXPECT_TRUE(request.Header("Authorization")
                  .value_or("")
                  .starts_with("VelmoraLink v=1, device=" + kDeviceID + ", nonce="));

  conn->SendText(R"({"t":"ping","id":"a1"})");
  EXPECT_EQ(conn->NextText(R"({"t":"pong")").value_or(""), R"({"t":"pong","id":"a1"})");

  h.SetPaused(true);
  EXPECT_EQ(conn->NextText(R"({"t":"status")").value_or(""),
            R"({"t":"status","screen":"up","paused":true})");

  h.Stop();
  ASSERT_TRUE(conn->WaitEnded());
  EXPECT_EQ(conn->ClientCloseCode(), 1001);
  const auto states = h.states.Items();
  ASSERT_GE(states.size(), 3u);
  EXPECT_EQ(states.front(), State(kLinkConnecting, ""));
  EXPECT_EQ(states.back(), State(kLinkStopped, ""));
}

}  // namespace
}  // namespace velmora::tunnel::testing

namespace velmora::tunnel::testing {
namespace {

std::vector<std::pair<std::string, std::string>> DownLines(Harness& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : h.lines->Items()) {
    if (line.message == "control channel down")
      out.emplace_back(line.Attr("cause"), line.Attr("code"));
  }
  return out;
}

TEST(Link, BackoffDoublesToItsBoundAndDrawsBelowIt) {
  {
    Harness h;
    h.server.RefuseControl(503, "");
    h.Start(h.Base());
    ASSERT_TRUE(h.bounds.WaitCount(5));
    const auto bounds = h.bounds.Items();
    EXPECT_EQ(std::vector<Duration>(bounds.begin(), bounds.begin() + 5),
              (std::vector<Duration>{20ms, 40ms, 80ms, 80ms, 80ms}));
    const auto states = h.states.Items();
    ASSERT_GE(states.size(), 3u);
    EXPECT_EQ(states[0], State(kLinkConnecting, ""));
    EXPECT_EQ(states[1], State(kLinkOffline, "server_error"));
    EXPECT_EQ(states[2], State(kLinkConnecting, "server_error"));
  }
  {
    // The real draw: each wait lies between zero and its bound.
    Recorder<Duration> waits;  // outlives the tunnel, which calls into it
    Harness h;
    h.server.RefuseControl(503, "");
    Options o = h.Base();
    o.jitter = nullptr;
    o.onWait = [&waits](Duration wait) { waits.Add(wait); };
    h.Start(std::move(o));
    ASSERT_TRUE(waits.WaitCount(4));
    h.Stop();
    const auto got = waits.Items();
    const std::vector<Duration> limits = {20ms, 40ms, 80ms, 80ms};
    for (std::size_t i = 0; i < limits.size(); ++i) {
      EXPECT_GE(got[i], Duration::zero());
      EXPECT_LE(got[i], limits[i]);
    }
  }
}

TEST(Link, AStableConnectionResetsTheBoundAndASilentOneRedialsAtOnce) {
  Recorder<Duration> waits;  // outlives the tunnel, which calls into it
  Harness h;
  linkserver::FaultRelay relay(h.server.port());
  Options o = h.Via(relay);
  o.Timings.StableAfter = 150ms;
  o.Timings.PathEvery = 30ms;
  o.Timings.PathTimeout = 15ms;
  o.Timings.PathMisses = 2;
  o.onWait = [&waits](Duration wait) { waits.Add(wait); };
  h.Start(std::move(o));
  for (int i = 0; i < 2; ++i) {  // two short connections: the bound doubles
    auto conn = h.Connected();
    ASSERT_NE(conn, nullptr);
    conn->Drop();
    ASSERT_TRUE(waits.WaitCount(static_cast<std::size_t>(i) + 1));
  }
  auto stable = h.Connected();
  ASSERT_NE(stable, nullptr);
  std::this_thread::sleep_for(200ms);
  stable->Close(1000);
  ASSERT_TRUE(waits.WaitCount(3));
  EXPECT_EQ(h.bounds.Items(), (std::vector<Duration>{20ms, 40ms, 20ms}));

  auto silent = h.Connected();
  ASSERT_NE(silent, nullptr);
  std::this_thread::sleep_for(200ms);
  relay.FreezeToClient(true);
  ASSERT_TRUE(waits.WaitCount(4));
  relay.FreezeToClient(false);
  EXPECT_EQ(waits.Items()[3], Duration::zero());
  for (const auto& state : h.states.Items()) {
    EXPECT_NE(state, State(kLinkOffline, "path_silent"));
  }
  EXPECT_TRUE(h.WaitState(kLinkConnecting, "path_silent"));
}

TEST(Link, RateLimitedNonceWaitsAtLeastTheServersTime) {
  Recorder<Duration> waits;  // outlives the tunnel, which calls into it
  Harness h;
  testkit::ScriptedAnswer limited;
  limited.status = 429;
  limited.body = R"({"error":"rate_limited","retry_in":30})";
  h.server.AnswerNonce(limited);
  Options o = h.Base();
  o.onWait = [&waits](Duration wait) { waits.Add(wait); };
  h.Start(std::move(o));
  ASSERT_TRUE(waits.WaitCount(1));
  EXPECT_GE(waits.Items()[0], 30s);
  EXPECT_TRUE(h.WaitState(kLinkOffline, "rate_limited"));
  h.Stop();  // ends the long wait at once
  EXPECT_TRUE(h.WaitState(kLinkStopped));
}

TEST(Link, RevocationDeletesTheKeyOnceAndStops) {
  struct Case {
    bool deletes;
    std::string cause;
  };
  for (const auto& c : {Case{true, "revoked"}, Case{false, "local_problem"}}) {
    std::atomic<int> calls{0};  // outlives the tunnel, which calls into it
    Harness h;
    h.server.RefuseControl(403, R"({"error":"revoked"})");
    Options o = h.Base();
    o.OnRevoked = [&calls, &c]() -> base::Result<void> {
      ++calls;
      if (c.deletes) return {};
      return base::Fail(base::Error("the key file is locked"));
    };
    h.Start(std::move(o));
    const auto result = h.Result();
    ASSERT_TRUE(result);
    ASSERT_FALSE(result->has_value());
    EXPECT_TRUE(base::Is(result->error(), ErrRevoked));
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(h.states.Items().back(), State(kLinkRevoked, c.cause));
    EXPECT_EQ(h.server.Requests("/link/v1/control").size(), 1u);
  }
}

TEST(Link, RevocationWithoutCallbackAndByCloseCode) {
  Harness h;
  h.Start(h.Base());
  auto conn = h.Connected();
  ASSERT_NE(conn, nullptr);
  conn->Close(4403, "revoked");
  const auto result = h.Result();
  ASSERT_TRUE(result);
  EXPECT_TRUE(base::Is(result->error(), ErrRevoked));
  EXPECT_EQ(h.states.Items().back(), State(kLinkRevoked, "revoked"));
}

TEST(Link, CloseCodesBecomeCauses) {
  Harness h;
  h.Start(h.Base());
  struct Case {
    int code;  // 0: the TCP connection is dropped
    std::string cause;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {4409, "replaced", "4409"},     {1000, "closed_by_server", "1000"},
      {4401, "unauthorized", "4401"}, {4429, "rate_limited", "4429"},
      {0, "connection_lost", "-1"},
  };
  for (const auto& c : cases) {
    auto conn = h.Connected();
    ASSERT_NE(conn, nullptr) << c.cause;
    if (c.code == 0) {
      conn->Drop();
    } else {
      conn->Close(c.code);
    }
    ASSERT_TRUE(h.WaitState(kLinkOffline, c.cause)) << c.cause;
    ASSERT_FALSE(DownLines(h).empty());
    EXPECT_EQ(DownLines(h).back(), std::make_pair(c.cause, c.logged));
  }
}

TEST(Link, ServerViolationsCloseWith4400) {
  struct Case {
    std::string name;
    std::function<void(linkserver::Conn&)> send;
  };
  const std::vector<Case> cases = {
      {"binary", [](linkserver::Conn& c) { c.SendBinary("x"); }},
      {"4097 bytes", [](linkserver::Conn& c) { c.SendText(std::string(4097, ' ')); }},
      {"unknown type", [](linkserver::Conn& c) { c.SendText(R"({"t":"hello"})"); }},
  };
  for (const auto& c : cases) {
    Harness h;
    h.Start(h.Base());
    auto conn = h.Connected();
    ASSERT_NE(conn, nullptr);
    // Exactly 4096 bytes is still read.
    std::string ping = R"({"t":"ping","id":"z"})";
    ping.resize(4096, ' ');
    conn->SendText(ping);
    EXPECT_TRUE(conn->NextText(R"({"t":"pong","id":"z"})")) << c.name;
    c.send(*conn);
    ASSERT_TRUE(conn->WaitEnded()) << c.name;
    EXPECT_EQ(conn->ClientCloseCode(), 4400) << c.name;
    EXPECT_TRUE(h.WaitState(kLinkOffline, "protocol_violation")) << c.name;
  }
}

TEST(Link, TheTwentyFirstOpenInTenSecondsIsAViolation) {
  Harness h;
  Options o = h.Base();
  o.Paused = true;  // every open is refused at once, which shows it was handed on
  h.Start(std::move(o));
  auto conn = h.Connected();
  ASSERT_NE(conn, nullptr);
  for (int i = 0; i < 21; ++i) conn->SendText(linkserver::OpenMessage(linkserver::NewStreamID()));
  int refused = 0;
  while (conn->NextText(R"({"t":"refuse")", 1s)) ++refused;
  EXPECT_EQ(refused, 20);
  ASSERT_TRUE(conn->WaitEnded());
  EXPECT_EQ(conn->ClientCloseCode(), 4400);
}

TEST(Link, UpdateNeededRetriesAfterItsWait) {
  Harness h;
  h.server.RefuseControl(426, R"({"error":"update_needed","protocols":[2]})");
  h.Start(h.Base());
  ASSERT_TRUE(h.WaitState(kLinkUpdateNeeded, "update_needed"));
  ASSERT_TRUE(h.WaitState(kLinkConnecting, "update_needed"));
  for (int i = 0; i < 100 && h.server.Requests("/link/v1/control").size() < 3; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(h.server.Requests("/link/v1/control").size(), 3u);
  // The back-off is not used: each wait is the update wait.
  EXPECT_TRUE(h.bounds.Items().empty());
}

TEST(Link, SilentPathIsWeakThenEndsTheSession) {
  Harness h;
  linkserver::FaultRelay relay(h.server.port());
  Options o = h.Via(relay);
  o.Timings.PathEvery = 40ms;
  o.Timings.PathTimeout = 20ms;
  o.Timings.PathMisses = 3;
  h.Start(std::move(o));
  auto conn = h.Connected();
  ASSERT_NE(conn, nullptr);
  relay.FreezeToClient(true);
  ASSERT_TRUE(h.WaitState(kLinkOffline, "path_silent"));
  std::vector<std::string> misses;
  for (const auto& line : h.lines->Items()) {
    if (line.message == "path_weak" || line.message == "path_silent") {
      misses.push_back(line.message + ":" + line.Attr("misses"));
    }
  }
  EXPECT_EQ(misses, (std::vector<std::string>{"path_weak:1", "path_weak:2", "path_silent:3"}));
  relay.FreezeToClient(false);
  EXPECT_NE(h.server.NextControl(), nullptr);  // and it dials again
}

TEST(Link, PingsFromTheServerAreNoAnswer) {
  Harness h;
  Options o = h.Base();
  o.Timings.Dead = 200ms;
  h.Start(std::move(o));
  auto conn = h.Connected();
  ASSERT_NE(conn, nullptr);
  for (int i = 0; i < 8 && !conn->WaitEnded(50ms); ++i) conn->Ping();
  EXPECT_TRUE(h.WaitState(kLinkOffline, "no_answer"));
}

TEST(Link, SwitchingOffClosesAndSwitchingOnDialsAtOnce) {
  Harness h;
  h.Start(h.Base());
  auto conn = h.Connected();
  ASSERT_NE(conn, nullptr);
  h.SetOff(true);
  ASSERT_TRUE(conn->WaitEnded());
  EXPECT_EQ(conn->ClientCloseCode(), 1001);
  ASSERT_TRUE(h.WaitState(kLinkTurnedOff, ""));
  EXPECT_EQ(h.server.NextControl(200ms), nullptr);
  h.SetOff(false);
  ASSERT_NE(h.Connected(), nullptr);
  ASSERT_TRUE(h.WaitLast(State(kLinkConnected, "")));
  // The switch-off ended a live connection: the next round starts over, with no cause.
  const auto states = h.states.Items();
  EXPECT_EQ(states.back(), State(kLinkConnected, ""));
  EXPECT_EQ(states[states.size() - 2], State(kLinkConnecting, ""));
  EXPECT_TRUE(h.bounds.Items().empty());
}

TEST(Link, SwitchingOffDuringABackoffWaitKeepsTheBoundAndTheCause) {
  Harness h;
  h.server.RefuseControl(503, "");
  Options o = h.Base();
  o.jitter = [&h](Duration bound) {
    h.bounds.Add(bound);
    return h.bounds.Items().size() == 1 ? Duration(300ms) : bound;
  };
  h.Start(std::move(o));
  ASSERT_TRUE(h.WaitState(kLinkOffline, "server_error"));
  h.SetOff(true);  // takes effect when the wait ends
  ASSERT_TRUE(h.WaitState(kLinkTurnedOff));
  EXPECT_EQ(h.server.Requests("/link/v1/control").size(), 1u);
  h.SetOff(false);
  ASSERT_TRUE(h.bounds.WaitCount(2));
  EXPECT_EQ(h.bounds.Items()[1], 40ms);
  const auto states = h.states.Items();
  const auto off = std::find(states.begin(), states.end(), State(kLinkTurnedOff, ""));
  ASSERT_NE(off, states.end());
  ASSERT_NE(off + 1, states.end());
  EXPECT_EQ(*(off + 1), State(kLinkConnecting, "server_error"));
}

TEST(Link, AChangedOfferIsAnnouncedByReconnecting) {
  Harness h;
  h.server.AcceptControl({{"Velmora-Screen", "1"}});
  auto own = std::make_shared<std::atomic<bool>>(false);
  auto changed = std::make_shared<base::Signal>();
  Options o = h.Base();
  const std::string target = h.echo.Target();
  o.Screen = [own, target] {
    if (own->load()) return Screen::Own();
    return Screen::VNC(target, base::Secret(kScreenPassword));
  };
  o.ScreenChanged = changed;
  h.Start(std::move(o));
  auto first = h.Connected();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(first->Request().Header("Velmora-Screen"));
  own->store(true);
  changed->Notify();
  ASSERT_TRUE(first->WaitEnded());
  EXPECT_EQ(first->ClientCloseCode(), 1000);
  auto second = h.server.NextControl();
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->Request().Header("Velmora-Screen").value_or(""), "1");
  // The own capture is answered, so it is up without any target.
  EXPECT_TRUE(second->NextText(R"({"t":"hello")").value_or("").find(R"("screen":"up")") !=
              std::string::npos);
  EXPECT_TRUE(h.bounds.Items().empty());
}

TEST(Link, EndingTheRunDuringAReannounceCloseClosesOnce) {
  Harness h;
  linkserver::FaultRelay relay(h.server.port());
  h.server.AcceptControl({{"Velmora-Screen", "1"}});
  auto own = std::make_shared<std::atomic<bool>>(false);
  auto changed = std::make_shared<base::Signal>();
  Options o = h.Via(relay);
  const std::string target = h.echo.Target();
  o.Screen = [own, target] {
    if (own->load()) return Screen::Own();
    return Screen::VNC(target, base::Secret(kScreenPassword));
  };
  o.ScreenChanged = changed;
  o.Timings.CloseWait = 500ms;
  h.Start(std::move(o));
  auto first = h.Connected();
  ASSERT_NE(first, nullptr);
  // The server's answer to the close never arrives, so the reannounce close waits its whole time.
  relay.FreezeToClient(true);
  own->store(true);
  changed->Notify();
  ASSERT_TRUE(h.WaitLog("control channel closing"));
  // The run ends while that close still waits: the session closes once, and ends in time.
  h.Stop();
  EXPECT_TRUE(h.Result(2s).has_value()) << "the run did not end";
  int closes = 0;
  for (const auto& line : h.lines->Items()) {
    if (line.message == "control channel closing") ++closes;
  }
  EXPECT_EQ(closes, 1);
  ASSERT_TRUE(first->WaitEnded());
  EXPECT_EQ(first->ClientCloseCode(), 1000);
}

TEST(Link, AnUnansweredOfferOffersNothing) {
  Harness h;  // the server does not answer Velmora-Screen
  Options o = h.Base();
  o.Screen = [] { return Screen::Own(); };
  h.Start(std::move(o));
  auto conn = h.server.NextControl();
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(conn->Request().Header("Velmora-Screen").value_or(""), "1");
  EXPECT_TRUE(conn->NextText(R"({"t":"hello")").value_or("").find(R"("screen":"down")") !=
              std::string::npos);
  EXPECT_TRUE(
      h.WaitLog("the link does not answer screen/1: our capture is not offered on this link"));
}

}  // namespace
}  // namespace velmora::tunnel::testing
