// A session with the fake screen helper as a real process on a real pipe: pictures, input, the
// session's ends, pausing, a silent relay resumed, and desktop swaps.
#include <gtest/gtest.h>

#include "internal/media/harness_test.h"

namespace velmora::media::testing {
namespace {

// Reads pictures until n have arrived; gives their sequence numbers, or fewer on a failure.
std::vector<uint64_t> Pictures(Viewer& v, std::size_t n, bool* intact,
                               std::chrono::milliseconds timeout = 5s, bool* firstKey = nullptr) {
  std::vector<uint64_t> seqs;
  *intact = true;
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (seqs.size() < n && std::chrono::steady_clock::now() < until) {
    auto m = v.v.NextNamed("video", 1s);
    if (!m) continue;
    auto seq = screenpeers::PictureSeq(m->Data());
    if (seqs.empty() && firstKey != nullptr) *firstKey = m->Bool("key").value_or(false);
    if (!seq) {
      *intact = false;
      return seqs;
    }
    seqs.push_back(*seq);
  }
  return seqs;
}

TEST(Session, PicturesFlowFromAKeyPictureAndInputReachesTheHelper) {
  Harness h;
  // Chunked pictures (over one frame) with a key picture every 4.
  auto args = h.RecordArgs();
  args.insert(args.end(), {"--bytes", "70000", "--every", "5", "--key-every", "4"});
  h.launcher.Script({args});
  h.Start(h.Base());
  auto v = h.Open();
  v->v.Hello("avc1.640028,avc1.42E01F");
  auto hello = v->v.NextNamed("hello");
  ASSERT_TRUE(hello);
  // The viewer's order decides the codec.
  EXPECT_EQ(*hello->Text("codec"), "avc1.640028");
  EXPECT_EQ(hello->Int("width"), 1280);
  EXPECT_EQ(hello->Int("height"), 720);
  EXPECT_EQ(hello->Bool("pointer"), true);
  EXPECT_EQ(hello->Bool("clipboard"), false);
  const std::string token = *hello->Text("session");
  EXPECT_EQ(token.size(), 22u);
  auto state = v->v.NextNamed("state");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->Text("state"), "live");
  EXPECT_EQ(h.host->Current(), v->sid);

  bool intact = false;
  bool key = false;
  const auto seqs = Pictures(*v, 6, &intact, 5s, &key);
  ASSERT_TRUE(intact);
  ASSERT_EQ(seqs.size(), 6u);
  EXPECT_TRUE(key);  // the first picture the viewer sees is a key picture
  for (std::size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);

  v->v.Send("key", {{"keysym", int64_t{65}}, {"down", true}});
  v->v.Send(
      "pointer",
      {{"x", int64_t{10}}, {"y", int64_t{20}}, {"buttons", int64_t{1}}, {"wheel", int64_t{0}}});
  EXPECT_TRUE(h.WaitRecorded("key down=true keysym=65"));
  EXPECT_TRUE(h.WaitRecorded("pointer buttons=1 wheel=0 x=10 y=20"));

  v->v.Send("ping", {{"id", std::string("7")}});
  auto pong = v->v.NextNamed("pong");
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong->Text("id"), "7");

  // The server's end for another stream changes nothing; for this one it ends the session, and
  // the held key and button are let go first.
  EXPECT_FALSE(h.Do<bool>([&] { return h.host->End(h.Bound(), "s_other", "left"); }));
  EXPECT_TRUE(h.Do<bool>([&] { return h.host->End(h.Bound(), v->sid, "lease"); }));
  auto ended = v->v.NextNamed("state");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended->Text("state"), "ended");
  EXPECT_EQ(*ended->Text("reason"), "left");
  const auto served = v->Served();
  ASSERT_TRUE(served);
  EXPECT_EQ(served->Reason, "left");
  EXPECT_GT(served->Bytes, 0);
  EXPECT_TRUE(h.WaitRecorded("key down=false keysym=65"));
  EXPECT_TRUE(h.WaitRecorded("pointer buttons=0 wheel=0 x=10 y=20"));
  EXPECT_TRUE(h.WaitRecorded("stop"));
  EXPECT_EQ(h.host->Current(), "");
  ASSERT_TRUE(h.WaitLog("screen.session.ended"));
  EXPECT_EQ(h.FindLog("screen.session.ended")->Attr("reason"), "left");
}

TEST(Session, TwoWantsWithinTheGapAskForOneKeyPicture) {
  Harness h;
  auto args = h.RecordArgs();
  args.insert(args.end(), {"--every", "20"});
  h.launcher.Script({args});
  h.Start(h.Base());
  auto v = h.Live();
  ASSERT_TRUE(v);
  v->v.Send("want",
            {{"keyframe", true}, {"max_width", int64_t{1920}}, {"max_height", int64_t{1080}}});
  v->v.Send("want",
            {{"keyframe", true}, {"max_width", int64_t{1920}}, {"max_height", int64_t{1080}}});
  v->v.Send("ping", {{"id", std::string("1")}});
  ASSERT_TRUE(v->v.NextNamed("pong"));
  ASSERT_TRUE(h.WaitRecorded("keyframe"));
  std::this_thread::sleep_for(100ms);
  int keyframes = 0;
  for (const auto& line : h.Recorded()) keyframes += line == "keyframe" ? 1 : 0;
  EXPECT_EQ(keyframes, 1);
}

TEST(Session, SecondCarriersMustBringTheTokenAndTheCodec) {
  Harness h;
  h.launcher.Script({{"--every", "10"}});
  h.Start(h.Base());
  auto first = h.Live();
  ASSERT_TRUE(first);
  const std::string token = h.tokenSeen;
  struct Case {
    std::string codecs;
    std::string token;
    std::string reason;
  };
  for (const Case& c : std::vector<Case>{{"avc1.42E01F", "", "error"},
                                         {"avc1.42E01F", std::string(22, 'B'), "stale"},
                                         {"avc1.640028", token, "error"}}) {
    auto other = h.Open();
    other->v.Hello(c.codecs, c.token);
    auto state = other->v.NextNamed("state");
    ASSERT_TRUE(state) << c.reason;
    EXPECT_EQ(*state->Text("reason"), c.reason);
    EXPECT_EQ(other->Served()->Reason, c.reason);
  }
  // The right token replaces the first carrier, which is let go without a reason.
  auto again = h.Open();
  again->v.Hello("avc1.42E01F", token);
  ASSERT_TRUE(again->v.NextNamed("hello"));
  auto state = again->v.NextNamed("state");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->Text("state"), "live");
  const auto replaced = first->Served();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Reason, "");
  EXPECT_EQ(h.host->Current(), again->sid);
  bool intact = false;
  EXPECT_EQ(Pictures(*again, 2, &intact).size(), 2u);
  EXPECT_TRUE(intact);
}

TEST(Session, TheHelpersErrorWordGivesTheReason) {
  struct Case {
    std::string word;
    std::string reason;
  };
  for (const Case& c :
       std::vector<Case>{{"no_capture", "no_helper"}, {"denied", "denied"}, {"failed", "error"}}) {
    Harness h;
    h.launcher.Script({{"--error", c.word}});
    h.Start(h.Base());
    auto v = h.Open();
    v->v.Hello();
    auto state = v->v.NextNamed("state");
    ASSERT_TRUE(state) << c.word;
    EXPECT_EQ(*state->Text("reason"), c.reason) << c.word;
    EXPECT_EQ(v->Served()->Reason, c.reason);
    ASSERT_TRUE(h.WaitLog("screen.helper.error"));
    EXPECT_EQ(h.FindLog("screen.helper.error")->Attr("word"), c.word);
  }
}

TEST(Session, AHelperThatCannotBeStartedEndsItWithNoHelper) {
  Harness h;
  h.launcher.FailNext();
  h.Start(h.Base());
  auto v = h.Open();
  v->v.Hello();
  auto state = v->v.NextNamed("state");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->Text("reason"), "no_helper");
  EXPECT_TRUE(h.WaitLog("screen.helper.missing"));
}

TEST(Session, PausingBeforeTheHelpersInfoEndsTheSession) {
  Harness h;
  h.launcher.Script({{"--silent"}});
  h.Start(h.Base());
  auto v = h.Open();
  v->v.Hello();
  ASSERT_TRUE(h.WaitStarts(1));
  h.DoVoid([&] { return h.host->Pause(h.Bound(), true); });
  auto state = v->v.NextNamed("state");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->Text("reason"), "user_ended");
}

TEST(Session, PausingALiveSessionPausesTheHelperAndResumingWaitsForIt) {
  Harness h;
  h.launcher.Script({h.RecordArgs()});
  h.Start(h.Base());
  auto v = h.Live();
  ASSERT_TRUE(v);
  h.DoVoid([&] { return h.host->Pause(h.Bound(), true); });
  auto paused = v->v.NextNamed("state");
  ASSERT_TRUE(paused);
  EXPECT_EQ(*paused->Text("state"), "paused");
  EXPECT_TRUE(h.WaitRecorded("pause"));
  h.DoVoid([&] { return h.host->Pause(h.Bound(), false); });
  EXPECT_TRUE(h.WaitRecorded("resume"));
  auto live = v->v.NextNamed("state");
  ASSERT_TRUE(live);
  EXPECT_EQ(*live->Text("state"), "live");
}

TEST(Session, ASilentRelayIsResumedByTheViewersToken) {
  Harness h;
  h.launcher.Script({{"--every", "10", "--key-every", "5"}});
  h.Start(h.Base());
  auto first = h.Live();
  ASSERT_TRUE(first);
  first->ctx.Cancel(ErrPathSilent);
  const auto lost = first->Served();
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->Reason, "");

  auto back = h.Open();
  back->v.Hello("avc1.42E01F", h.tokenSeen);
  ASSERT_TRUE(back->v.NextNamed("hello"));
  auto state = back->v.NextNamed("state");
  ASSERT_TRUE(state);
  EXPECT_EQ(*state->Text("state"), "live");
  bool intact = false;
  bool key = false;
  const auto seqs = Pictures(*back, 3, &intact, 5s, &key);
  ASSERT_EQ(seqs.size(), 3u);
  EXPECT_TRUE(intact);
  EXPECT_TRUE(key);  // a rejoining carrier starts at a key picture
  EXPECT_EQ(h.host->Current(), back->sid);
}

TEST(Session, ARelayThatDoesNotComeBackEndsTheSessionQuietly) {
  Harness h;
  h.launcher.Script({{"--every", "10"}});
  Options o = h.Base();
  o.Timings.Resume = 300ms;
  h.Start(std::move(o));
  auto first = h.Live();
  ASSERT_TRUE(first);
  first->ctx.Cancel(ErrPathSilent);
  ASSERT_TRUE(first->Served());
  ASSERT_TRUE(h.WaitLog("screen.session.ended", 3s));
  EXPECT_EQ(h.FindLog("screen.session.ended")->Attr("reason"), "");
  // The session is gone: its token is stale now.
  auto late = h.Open();
  late->v.Hello("avc1.42E01F", h.tokenSeen);
  EXPECT_EQ(late->Served()->Reason, "stale");
  EXPECT_EQ(h.host->Current(), "");
}

TEST(Session, ADesktopSwapStartsTheHelperAgainOnANewPipe) {
  Harness h;
  h.launcher.Script({{"--every", "10", "--pictures", "5", "--exit", "20"}, {"--every", "10"}});
  h.Start(h.Base());
  auto v = h.Live();
  ASSERT_TRUE(v);
  ASSERT_TRUE(h.WaitLog("screen.helper.swapped"));
  bool intact = false;
  // Pictures of the second helper count from 0 again, from a key picture.
  std::vector<uint64_t> seqs;
  ASSERT_TRUE(h.WaitStarts(2));
  const auto pipes = h.launcher.Pipes();
  ASSERT_EQ(pipes.size(), 2u);
  EXPECT_NE(pipes[0], pipes[1]);
  seqs = Pictures(*v, 12, &intact);
  EXPECT_TRUE(intact);
  EXPECT_GE(seqs.size(), 6u);
  EXPECT_EQ(h.host->Current(), v->sid);
  EXPECT_EQ(h.launcher.ExitCodes().front(), 20);
}

TEST(Session, AHelperThatExitsWithoutASwapEndsTheSession) {
  Harness h;
  h.launcher.Script({{"--every", "10", "--pictures", "3", "--exit", "1"}});
  h.Start(h.Base());
  auto v = h.Live();
  ASSERT_TRUE(v);
  auto ended = v->v.NextNamed("state", 5s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended->Text("reason"), "error");
}

TEST(Session, PingsGoOutOnTheClockWithBase36Ids) {
  Harness h;
  auto clock = std::make_shared<base::FakeClock>();
  Options o = h.Base();
  o.Clock = clock;
  o.Timings.Ping = 5s;
  o.Timings.Stats = 7s;
  h.launcher.Script({{"--every", "1000"}});
  h.Start(std::move(o));
  auto v = h.Live();
  ASSERT_TRUE(v);
  std::vector<std::string> ids;
  for (int i = 0; i < 11; ++i) {
    clock->Advance(5s);
    auto ping = v->v.NextNamed("ping");
    ASSERT_TRUE(ping);
    ids.push_back(*ping->Text("id"));
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7", "8", "9", "a", "b"}));
}

}  // namespace
}  // namespace velmora::media::testing
