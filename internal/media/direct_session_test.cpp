// The session's direct path with a fake peer: signalling over the relay, the data channel's
// hello, the move of the pictures and its confirmation, the fall-back, and the control
// connection's timers. The peer's hooks are fired from threads of the test's own, as the WebRTC
// stack fires them.
#include <gtest/gtest.h>

#include <atomic>

#include "internal/media/harness_test.h"

namespace velmora::media::testing {
namespace {

namespace sp = screenproto;
using Calls = Recorder<std::string>;

// Runs fn on a thread of its own, as the WebRTC stack calls the hooks; false when it blocked.
// The thread is let go rather than joined, so a hook that blocks fails the test, not hangs it.
bool OnForeignThread(std::function<void()> fn, std::chrono::milliseconds within = 2s) {
  auto ran = std::make_shared<std::promise<void>>();
  auto finished = ran->get_future();
  std::thread([fn = std::move(fn), ran] {
    fn();
    ran->set_value();
  }).detach();
  return finished.wait_for(within) == std::future_status::ready;
}

// A host candidate over a private address, as screen/1 takes it; n tells them apart.
std::string Cand(int n) {
  return "candidate:" + std::to_string(n) + " 1 udp 2122260223 192.168.1." +
         std::to_string(n % 250 + 1) + " 54321 typ host";
}

// The data channel: an in-memory carrier that can say it is congested.
class DataChannel final : public MemCarrier, public Congestion {
 public:
  bool Congested() const override { return congested.load(); }
  std::atomic<bool> congested{false};
};

// The viewer's end of a data channel.
struct DirectViewer {
  std::shared_ptr<DataChannel> c = std::make_shared<DataChannel>();
  screenpeers::FakeViewer v{[c = c](Frame f) { c->Push(std::move(f)); },
                            [c = c](std::chrono::milliseconds t) { return c->Out(t); },
                            sp::Kind::kDirect};
};

// A peer that records what the session asks of it as "<n> offer <text>", "<n> candidate <text>"
// and "<n> close"; SetOffer may be held until the test lets it go.
class FakePeer final : public Peer {
 public:
  FakePeer(int number, PeerHooks peerHooks, std::shared_ptr<Calls> calls, bool refuse,
           std::shared_ptr<base::Queue<bool>> gate)
      : hooks(std::move(peerHooks)),
        n_(std::to_string(number)),
        calls_(std::move(calls)),
        refuse_(refuse),
        gate_(std::move(gate)) {}

  base::Task<base::Result<void>> AddCandidate(std::string candidate) override {
    calls_->Add(n_ + " candidate " + candidate);
    co_return base::Result<void>{};
  }
  base::Task<void> Close() override {
    calls_->Add(n_ + " close");
    co_return;
  }
  base::Task<base::Result<std::string>> SetOffer(std::string offer) override {
    calls_->Add(n_ + " offer " + offer);
    if (gate_) {
      const auto executor = co_await asio::this_coro::executor;
      (void)co_await gate_->Pop(base::Context::Background(executor));
    }
    if (refuse_) co_return base::Fail(base::Error("the offer is refused"));
    co_return "answer to " + offer;
  }

  const PeerHooks hooks;

 private:
  const std::string n_;
  const std::shared_ptr<Calls> calls_;
  const bool refuse_;
  const std::shared_ptr<base::Queue<bool>> gate_;
};

struct FakeFactory {
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::atomic<bool> fail{false};
  std::atomic<bool> refuse{false};
  std::shared_ptr<base::Queue<bool>> gate;  // set before the offer to hold SetOffer

  DirectFactory Make() {
    return [this](PeerHooks hooks) -> base::Result<std::shared_ptr<Peer>> {
      if (fail) return base::Fail(base::Error("no peer today"));
      const std::lock_guard lock(mu_);
      auto peer = std::make_shared<FakePeer>(static_cast<int>(peers_.size()) + 1, std::move(hooks),
                                             calls, refuse, gate);
      peers_.push_back(peer);
      return peer;
    };
  }
  // The hooks of the n-th peer made, counted from 1.
  PeerHooks Hooks(std::size_t n) {
    const std::lock_guard lock(mu_);
    return peers_.at(n - 1)->hooks;
  }
  bool Called(const std::string& call, std::chrono::milliseconds timeout = 3s) {
    return calls->WaitFor([&](const std::string& c) { return c == call; }, timeout);
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<FakePeer>> peers_;
};

class FakeReporter final : public Reporter {
 public:
  base::Task<void> Ended(std::string stream_id) override {
    calls->Add("ended " + stream_id);
    co_return;
  }
  base::Task<base::Result<void>> Live(std::string stream_id, std::string token) override {
    calls->Add("live " + stream_id + " " + token);
    co_return base::Result<void>{};
  }
  base::Task<base::Result<void>> Path(std::string stream_id, std::string op,
                                      std::string token) override {
    calls->Add("path " + stream_id + " " + op + " " + token);
    if (gate) {
      const auto executor = co_await asio::this_coro::executor;
      (void)co_await gate->Pop(base::Context::Background(executor));
    }
    if (failPath) co_return base::Fail(base::Error("the server is away"));
    co_return base::Result<void>{};
  }
  bool Called(const std::string& call, std::chrono::milliseconds timeout = 3s) {
    return calls->WaitFor([&](const std::string& c) { return c == call; }, timeout);
  }

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::atomic<bool> failPath{false};
  std::shared_ptr<base::Queue<bool>> gate;  // set to hold Path until the test lets it go
};

// The messages of a viewer up to its "pong" for a fresh ping, pictures left out: what the session
// sent before it handled the ping.
std::vector<sp::Message> UpToPong(screenpeers::FakeViewer& v) {
  v.Send("ping", {{"id", std::string("barrier")}});
  std::vector<sp::Message> seen;
  while (auto m = v.Next()) {
    if (m->Name == "pong") return seen;
    if (m->Name != "video") seen.push_back(std::move(*m));
  }
  ADD_FAILURE() << "no pong";
  return seen;
}

std::size_t CountNamed(const std::vector<sp::Message>& ms, std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(ms.begin(), ms.end(), [&](const sp::Message& m) { return m.Name == name; }));
}

std::string TextOf(const std::optional<sp::Message>& m, std::string_view field) {
  if (!m || m->Text(field) == nullptr) return "<none>";
  return *m->Text(field);
}

// A host with the fake peer and reporter, and a viewer live on its relay.
struct Rig {
  Harness h;
  FakeFactory peers;
  std::shared_ptr<FakeReporter> rep = std::make_shared<FakeReporter>();
  std::unique_ptr<Viewer> relay;
  std::string token;

  // Pictures every 10 ms, a key picture every 5; the direct path's timers are short.
  void Start(const std::function<void(Options&)>& change = {}) {
    h.launcher.Script({{"--every", "10", "--key-every", "5"}});
    Options o = h.Base();
    o.Direct = peers.Make();
    o.Timings.Handover = 200ms;
    o.Timings.Fallback = 400ms;
    o.Timings.DirectLoss = 300ms;
    o.Timings.Confirm = 300ms;
    if (change) change(o);
    h.Start(std::move(o));
    h.host->Bind(rep);
    relay = h.Live();
    ASSERT_TRUE(relay);
    token = h.tokenSeen;
  }

  void Offer(const std::string& data) {
    relay->v.Send("signal", {{"kind", std::string("offer")}, {"data", data}});
  }
  // An offer whose SetOffer waits until the test lets it go through the gate.
  void HeldOffer() {
    peers.gate = std::make_shared<base::Queue<bool>>(1);
    Offer("held offer");
    ASSERT_TRUE(peers.Called("1 offer held offer"));
  }
  // An offer answered by the n-th peer.
  void Answered(const std::string& data, std::size_t n) {
    Offer(data);
    auto answer = relay->v.NextNamed("signal");
    ASSERT_EQ(TextOf(answer, "kind"), "answer");
    EXPECT_EQ(TextOf(answer, "data"), "answer to " + data);
    ASSERT_TRUE(peers.Called(std::to_string(n) + " offer " + data));
  }
  // The n-th peer's data channel opens.
  std::unique_ptr<DirectViewer> Open(std::size_t n) {
    auto dc = std::make_unique<DirectViewer>();
    const PeerHooks hooks = peers.Hooks(n);
    EXPECT_TRUE(OnForeignThread([&] { hooks.Open(dc->c); }));
    return dc;
  }
  // The pictures moved to the data channel, with the relay held.
  std::unique_ptr<DirectViewer> Promoted() {
    Answered("offer one", 1);
    auto dc = Open(1);
    dc->v.Hello("avc1.42E01F", token);
    EXPECT_TRUE(dc->v.NextNamed("hello"));
    EXPECT_EQ(TextOf(dc->v.NextNamed("state"), "state"), "live");
    // The channel's first picture is a key picture, and with it the pictures move.
    EXPECT_TRUE(NextPictureIsKey(dc->v));
    EXPECT_EQ(TextOf(dc->v.Next(), "op"), "use_direct");
    EXPECT_TRUE(rep->Called("path " + relay->sid + " direct " + token));
    EXPECT_TRUE(h.WaitLog("screen.path"));
    return dc;
  }
  // The same, with the relay handed over.
  std::unique_ptr<DirectViewer> DirectOnly() {
    auto dc = Promoted();
    dc->v.Send("path", {{"op", std::string("direct_ready")}});
    const auto served = relay->Served();
    EXPECT_TRUE(served && served->Handover);
    return dc;
  }
  // A key picture is the next picture on this viewer.
  static bool NextPictureIsKey(screenpeers::FakeViewer& v) {
    auto video = v.NextNamed("video");
    return video && video->Bool("key").value_or(false);
  }
  std::string EndReason() {
    if (!h.WaitLog("screen.session.ended")) return "<not ended>";
    return h.FindLog("screen.session.ended")->Attr("reason");
  }
};

TEST(DirectPath, AnOfferThatCannotBeAnsweredLeavesTheSessionOnItsRelay) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> setUp;
    std::string log;
    std::string word;
    bool peerClosed;
  };
  const std::vector<Case> cases = {
      {"direct path off", [](Rig& r) { r.Start([](Options& o) { o.Direct = nullptr; }); },
       "screen.direct.off", "", false},
      {"factory fails",
       [](Rig& r) {
         r.peers.fail = true;
         r.Start();
       },
       "screen.direct.not_started", "", false},
      {"offer refused",
       [](Rig& r) {
         r.peers.refuse = true;
         r.Start();
       },
       "screen.direct.refused", "offer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.setUp(r);
    ASSERT_TRUE(r.relay);
    r.Offer("v=0");
    const auto before = UpToPong(r.relay->v);
    EXPECT_EQ(CountNamed(before, "signal"), 0u);
    ASSERT_TRUE(r.h.WaitLog(c.log));
    EXPECT_EQ(r.h.FindLog(c.log)->Attr("word"), c.word);
    EXPECT_EQ(r.peers.Called("1 close", 0ms), c.peerClosed);
    // The relay goes on.
    EXPECT_TRUE(r.relay->v.NextNamed("video"));
    EXPECT_EQ(r.h.host->Current(), r.relay->sid);
  }
}

TEST(DirectPath, ANewOfferReplacesThePeerAndTheOldPeersChannelIsClosed) {
  Rig r;
  r.Start();
  r.Answered("offer one", 1);
  r.relay->v.Send("signal", {{"kind", std::string("candidate")}, {"data", Cand(1)}});
  ASSERT_TRUE(r.peers.Called("1 candidate " + Cand(1)));
  auto opened = r.Open(1);

  // The old peer's open channel goes with it, and its end does not touch the new peer.
  r.Answered("offer two", 2);
  EXPECT_TRUE(r.peers.Called("1 close"));
  EXPECT_FALSE(opened->v.Next(1s));
  EXPECT_TRUE(opened->c->Closed());
  r.relay->v.Send("signal", {{"kind", std::string("candidate")}, {"data", Cand(2)}});
  ASSERT_TRUE(r.peers.Called("2 candidate " + Cand(2)));
  EXPECT_FALSE(r.peers.Called("1 candidate " + Cand(2), 0ms));

  // The first peer's channel opens late: it is closed and never greeted.
  auto late = r.Open(1);
  auto hooks = r.peers.Hooks(1);
  EXPECT_TRUE(OnForeignThread([&] { hooks.Candidate(Cand(99)); }));
  EXPECT_TRUE(late->v.Next(1s) == std::nullopt);
  EXPECT_TRUE(late->c->Closed());
  const auto before = UpToPong(r.relay->v);
  EXPECT_EQ(CountNamed(before, "signal"), 0u);
  EXPECT_FALSE(r.peers.Called("2 close", 0ms));
}

TEST(DirectPath, HooksNeverBlockTheirThreadWhileTheSessionWaitsOnThePeer) {
  Rig r;
  r.Start();
  r.HeldOffer();
  // The session waits in SetOffer while the stack reports far more candidates than its queue
  // holds; then the stack's channel fails and a closed peer's channel opens.
  const PeerHooks hooks = r.peers.Hooks(1);
  EXPECT_TRUE(OnForeignThread([&] {
    for (int i = 0; i < 400; ++i) hooks.Candidate(Cand(i));
  }));
  ASSERT_TRUE(r.peers.gate->TryPush(true));
  auto answer = r.relay->v.NextNamed("signal");
  EXPECT_EQ(TextOf(answer, "kind"), "answer");
  std::size_t candidates = 0;
  while (candidates < 32) {
    auto m = r.relay->v.NextNamed("signal");
    if (!m) break;
    EXPECT_EQ(TextOf(m, "kind"), "candidate");
    ++candidates;
  }
  EXPECT_EQ(candidates, 32u);

  // After the session's end, a channel that opens is closed.
  EXPECT_TRUE(r.h.Do<bool>([&] { return r.h.host->End(r.h.Bound(), r.relay->sid, "left"); }));
  ASSERT_TRUE(r.peers.Called("1 close"));
  auto dc = std::make_shared<DataChannel>();
  EXPECT_TRUE(OnForeignThread([&] {
    hooks.Open(dc);
    hooks.Gone(std::nullopt);
  }));
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!dc->Closed() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(dc->Closed());
}

TEST(DirectPath, AnAnswerThatFindsTheRelaySilentWaitsForTheViewersReturn) {
  Rig r;
  r.Start();
  r.HeldOffer();
  // The relay's path goes silent while the session waits on the peer: the answer cannot go.
  r.relay->c->Close();
  r.relay->ctx.Cancel(ErrPathSilent);
  ASSERT_TRUE(r.peers.gate->TryPush(true));
  const auto served = r.relay->Served();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Reason, "");

  auto back = r.h.Open();
  back->v.Hello("avc1.42E01F", r.token);
  EXPECT_TRUE(back->v.NextNamed("hello"));
  EXPECT_EQ(TextOf(back->v.NextNamed("state"), "state"), "live");
  EXPECT_FALSE(r.h.FindLog("screen.session.ended"));
}

TEST(DirectPath, AtMost32CandidatesGoOnOneRelayAndANewRelayCountsAgain) {
  Rig r;
  r.Start();
  r.Answered("offer one", 1);
  const PeerHooks first = r.peers.Hooks(1);
  // The peer's failure after its candidates closes it: once that is seen, every candidate before
  // it has been handled.
  EXPECT_TRUE(OnForeignThread([&] {
    for (int i = 0; i < 40; ++i) first.Candidate(Cand(i));
    first.Gone(std::nullopt);
  }));
  ASSERT_TRUE(r.peers.Called("1 close"));
  const auto sent = UpToPong(r.relay->v);
  ASSERT_EQ(CountNamed(sent, "signal"), 32u);
  EXPECT_EQ(TextOf(sent.front(), "data"), Cand(0));
  EXPECT_EQ(TextOf(sent.back(), "data"), Cand(31));

  // The viewer comes back on a new relay; a new peer's candidates go on it.
  auto back = r.h.Open();
  back->v.Hello("avc1.42E01F", r.token);
  ASSERT_TRUE(back->v.NextNamed("hello"));
  ASSERT_TRUE(r.relay->Served());
  r.relay = std::move(back);
  r.Answered("offer two", 2);
  const PeerHooks second = r.peers.Hooks(2);
  EXPECT_TRUE(OnForeignThread([&] {
    for (int i = 0; i < 3; ++i) second.Candidate(Cand(100 + i));
    second.Gone(std::nullopt);
  }));
  ASSERT_TRUE(r.peers.Called("2 close"));
  EXPECT_EQ(CountNamed(UpToPong(r.relay->v), "signal"), 3u);
}

TEST(DirectPath, ASecondChannelOfThePeerReplacesTheFirst) {
  Rig r;
  r.Start();
  r.Answered("offer one", 1);
  auto first = r.Open(1);
  auto second = r.Open(1);
  EXPECT_FALSE(first->v.Next(1s));
  EXPECT_TRUE(first->c->Closed());
  EXPECT_FALSE(r.peers.Called("1 close", 0ms));
  second->v.Hello("avc1.42E01F", r.token);
  EXPECT_EQ(TextOf(second->v.NextNamed("path"), "op"), "use_direct");

  // Once the pictures are on a channel, a further one takes over from it; the relay stays held
  // until the viewer confirms on the new channel.
  auto third = r.Open(1);
  third->v.Hello("avc1.42E01F", r.token);
  EXPECT_EQ(TextOf(third->v.NextNamed("path"), "op"), "use_direct");
  EXPECT_FALSE(second->v.NextNamed("state", 1s));
  EXPECT_TRUE(second->c->Closed());
  EXPECT_FALSE(r.relay->Served(0ms));
  third->v.Send("path", {{"op", std::string("direct_ready")}});
  const auto served = r.relay->Served();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->Handover);
  EXPECT_TRUE(third->v.NextNamed("video"));
}

TEST(DirectPath, AChannelHelloWithoutTheSessionsTokenOrCodecDropsOnlyTheChannel) {
  struct Case {
    std::string codecs;
    bool rightToken;
  };
  for (const Case& c : std::vector<Case>{{"avc1.42E01F", false}, {"avc1.640028", true}}) {
    SCOPED_TRACE(c.codecs);
    Rig r;
    r.Start();
    r.Answered("offer one", 1);
    auto dc = r.Open(1);
    dc->v.Hello(c.codecs, c.rightToken ? r.token : std::string(22, 'Q'));
    ASSERT_TRUE(r.h.WaitLog("screen.direct.refused"));
    EXPECT_EQ(r.h.FindLog("screen.direct.refused")->Attr("word"), "stale");
    EXPECT_TRUE(r.peers.Called("1 close"));
    EXPECT_FALSE(dc->v.Next(500ms));
    EXPECT_TRUE(dc->c->Closed());
    EXPECT_TRUE(r.relay->v.NextNamed("video"));
    EXPECT_EQ(r.h.host->Current(), r.relay->sid);
  }
}

TEST(DirectPath, PicturesMoveToTheChannelAndTheConfirmedRelayIsHandedOver) {
  Rig r;
  r.Start();
  auto dc = r.Promoted();
  // The relay is held, not yet let go.
  EXPECT_TRUE(dc->v.NextNamed("video"));
  EXPECT_FALSE(r.relay->Served(100ms));
  EXPECT_EQ(r.h.host->Current(), r.relay->sid);

  dc->v.Send("path", {{"op", std::string("direct_ready")}});
  const auto served = r.relay->Served();
  ASSERT_TRUE(served);
  EXPECT_TRUE(served->Handover);
  EXPECT_EQ(served->Reason, "");
  EXPECT_GT(served->Bytes, 0);
  // Confirmed in time: no "no_ack" later.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(r.h.FindLog("screen.handover.no_ack"));

  // A congested channel skips pictures; once it clears, pictures start again at a key picture.
  dc->c->congested = true;
  std::this_thread::sleep_for(50ms);
  while (dc->v.Next(5ms)) {
  }
  EXPECT_FALSE(dc->v.NextNamed("video", 150ms));
  dc->c->congested = false;
  EXPECT_TRUE(Rig::NextPictureIsKey(dc->v));
  EXPECT_TRUE(dc->v.NextNamed("video"));
  EXPECT_FALSE(r.h.FindLog("screen.session.ended"));
}

TEST(DirectPath, AnUnconfirmedMoveLogsNoAckOnceAndKeepsTheRelay) {
  Rig r;
  r.Start();
  auto dc = r.Promoted();
  ASSERT_TRUE(r.h.WaitLog("screen.handover.no_ack", 2s));
  std::this_thread::sleep_for(500ms);
  const auto lines = r.h.lines->Items();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const auto& l) { return l.message == "screen.handover.no_ack"; }),
            1);
  EXPECT_FALSE(r.relay->Served(0ms));
  EXPECT_TRUE(dc->v.NextNamed("video"));
}

TEST(DirectPath, AFailedChannelFallsBackToTheHeldRelay) {
  Rig r;
  r.Start();
  auto dc = r.Promoted();
  dc->c->Close();
  EXPECT_EQ(TextOf(r.relay->v.NextNamed("path"), "op"), "use_relay");
  EXPECT_TRUE(r.rep->Called("path " + r.relay->sid + " relay " + r.token));
  EXPECT_TRUE(Rig::NextPictureIsKey(r.relay->v));
  EXPECT_TRUE(r.peers.Called("1 close"));
  EXPECT_FALSE(r.relay->Served(0ms));
  // The relay was never handed over: a late "no_ack" must not come either.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(r.h.FindLog("screen.handover.no_ack"));
}

TEST(DirectPath, WithoutARelayAFailedChannelWaitsForTheViewersReturn) {
  for (const bool comesBack : {true, false}) {
    SCOPED_TRACE(comesBack);
    Rig r;
    r.Start();
    auto dc = r.DirectOnly();
    const std::string first = r.relay->sid;
    dc->c->Close();
    ASSERT_TRUE(r.peers.Called("1 close"));
    if (!comesBack) {
      EXPECT_EQ(r.EndReason(), "error");
      EXPECT_TRUE(r.rep->Called("ended " + first));
      continue;
    }
    auto back = r.h.Open();
    back->v.Hello("avc1.42E01F", r.token);
    EXPECT_TRUE(back->v.NextNamed("hello"));
    EXPECT_EQ(TextOf(back->v.NextNamed("state"), "state"), "live");
    EXPECT_EQ(TextOf(back->v.NextNamed("path"), "op"), "use_relay");
    EXPECT_TRUE(r.rep->Called("path " + back->sid + " relay " + r.token));
    EXPECT_TRUE(Rig::NextPictureIsKey(back->v));
    // The fall-back's time ran out while the relay was back: the session lives on.
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(r.h.FindLog("screen.session.ended"));
    EXPECT_EQ(r.h.host->Current(), back->sid);
  }
}

TEST(DirectPath, TheControlConnectionGuardsASessionTheServerCannotSee) {
  struct Case {
    std::string name;
    bool up;
    bool confirm;
    std::string reason;  // empty: the session lives on
  };
  for (const Case& c : std::vector<Case>{{"down too long", false, false, "time_limit"},
                                         {"back, unconfirmed", true, false, "stale"},
                                         {"back, confirmed", true, true, ""}}) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.Start([](Options& o) {
      o.Timings.DirectLoss = 800ms;
      o.Timings.Confirm = 400ms;
    });
    auto dc = r.DirectOnly();
    const std::string sid = r.relay->sid;
    r.h.DoVoid([&] { return r.h.host->ControlDown(r.h.Bound()); });
    if (c.up) {
      r.h.DoVoid([&] { return r.h.host->ControlUp(r.h.Bound()); });
      EXPECT_TRUE(r.rep->Called("live " + sid + " " + r.token));
    }
    if (c.confirm) {
      // Another stream's confirmation counts for nothing.
      r.h.DoVoid([&] { return r.h.host->Confirm(r.h.Bound(), "s_other"); });
      r.h.DoVoid([&] { return r.h.host->Confirm(r.h.Bound(), sid); });
    }
    if (c.reason.empty()) {
      std::this_thread::sleep_for(1000ms);
      EXPECT_FALSE(r.h.FindLog("screen.session.ended"));
      EXPECT_TRUE(dc->v.NextNamed("video"));
      continue;
    }
    auto ended = dc->v.NextNamed("state");
    EXPECT_EQ(TextOf(ended, "state"), "ended");
    EXPECT_EQ(TextOf(ended, "reason"), c.reason);
    EXPECT_EQ(r.EndReason(), c.reason);
    EXPECT_TRUE(r.rep->Called("ended " + sid));
  }
}

TEST(DirectPath, ALostControlConnectionAfterAFallBackCostsTheRelayNothing) {
  Rig r;
  r.Start([](Options& o) { o.Timings.DirectLoss = 300ms; });
  auto dc = r.Promoted();
  r.h.DoVoid([&] { return r.h.host->ControlDown(r.h.Bound()); });
  dc->c->Close();
  EXPECT_EQ(TextOf(r.relay->v.NextNamed("path"), "op"), "use_relay");
  std::this_thread::sleep_for(600ms);
  EXPECT_FALSE(r.h.FindLog("screen.session.ended"));
  EXPECT_TRUE(r.relay->v.NextNamed("video"));
}

TEST(DirectPath, EndDirectFallsBackToAHeldRelayOrEndsTheSession) {
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held);
    Rig r;
    r.Start();
    auto dc = held ? r.Promoted() : r.DirectOnly();
    r.h.DoVoid([&] { return r.h.host->EndDirect(r.h.Bound(), "revoked"); });
    if (held) {
      EXPECT_EQ(TextOf(r.relay->v.NextNamed("path"), "op"), "use_relay");
      EXPECT_TRUE(r.rep->Called("path " + r.relay->sid + " relay " + r.token));
      EXPECT_TRUE(Rig::NextPictureIsKey(r.relay->v));
      EXPECT_TRUE(dc->c->Closed());
      // Back on the relay, a further EndDirect does nothing.
      r.h.DoVoid([&] { return r.h.host->EndDirect(r.h.Bound(), "error"); });
      EXPECT_EQ(CountNamed(UpToPong(r.relay->v), "state"), 0u);
      EXPECT_FALSE(r.h.FindLog("screen.session.ended"));
      continue;
    }
    auto ended = dc->v.NextNamed("state");
    EXPECT_EQ(TextOf(ended, "reason"), "revoked");
    EXPECT_EQ(r.EndReason(), "revoked");
  }
}

TEST(DirectPath, AHeldRelayWhoseStreamEndsIsOnlyLetGo) {
  Rig r;
  r.Start();
  auto dc = r.Promoted();
  // The viewer closes the held relay's stream normally, before it confirmed the move.
  r.relay->ctx.Cancel();
  const auto served = r.relay->Served();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Reason, "");
  EXPECT_FALSE(served->Handover);
  EXPECT_TRUE(dc->v.NextNamed("video"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(r.h.FindLog("screen.session.ended"));
  EXPECT_FALSE(r.h.FindLog("screen.handover.no_ack"));
  EXPECT_EQ(r.h.host->Current(), r.relay->sid);
}

TEST(DirectPath, AnEndTheSessionTakesAfterTheBoundIsStillAnsweredAsTheSessions) {
  Rig r;
  r.rep->gate = std::make_shared<base::Queue<bool>>(1);
  r.Start();
  r.Answered("offer one", 1);
  auto dc = r.Open(1);
  dc->v.Hello("avc1.42E01F", r.token);
  // The session waits on the server's report of the move while the server ends its stream.
  ASSERT_TRUE(r.rep->Called("path " + r.relay->sid + " direct " + r.token));
  EXPECT_TRUE(
      r.h.Do<bool>([&] { return r.h.host->End(r.h.Bound(100ms), r.relay->sid, "revoked"); }));
  ASSERT_TRUE(r.rep->gate->TryPush(true));
  EXPECT_EQ(r.EndReason(), "revoked");
  EXPECT_TRUE(r.rep->Called("ended " + r.relay->sid));
  const auto calls = r.rep->calls->Items();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ended " + r.relay->sid), 1);
}

TEST(DirectPath, AMoveTheServerWasNotToldOfIsDropped) {
  Rig r;
  r.rep->failPath = true;
  r.Start();
  r.Answered("offer one", 1);
  auto dc = r.Open(1);
  dc->v.Hello("avc1.42E01F", r.token);
  ASSERT_TRUE(r.h.WaitLog("screen.path.not_reported"));
  EXPECT_EQ(r.h.FindLog("screen.path.not_reported")->Attr("op"), "direct");
  EXPECT_TRUE(r.peers.Called("1 close"));
  EXPECT_TRUE(dc->c->Closed());
  EXPECT_TRUE(r.relay->v.NextNamed("video"));
  EXPECT_FALSE(r.h.FindLog("screen.path"));
}

}  // namespace
}  // namespace velmora::media::testing
