// A viewer that stops reading while the helper keeps sending pictures: the host's calls still
// reach the session, an end cuts the send the viewer holds, and the helper is held back rather
// than the session keeping pictures of its own.
#include <gtest/gtest.h>
#include <time.h>

#include "internal/media/harness_test.h"

namespace velmora::media::testing {
namespace {

uint64_t monotonicMicros() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1'000'000 + static_cast<uint64_t>(now.tv_nsec) / 1000;
}

// A live viewer that then stops reading while the helper sends a picture every millisecond,
// long enough for far more pictures than the session's queue holds.
struct Stalled {
  Harness h;
  std::unique_ptr<Viewer> v;

  explicit Stalled(const std::string& bytes) {
    h.launcher.Script({{"--every", "1", "--bytes", bytes, "--key-every", "1"}});
    h.Start(h.Base());
    v = h.Live();
    if (!v) return;
    EXPECT_TRUE(v->v.NextNamed("video"));
    v->c->Stall(true);
    std::this_thread::sleep_for(600ms);
    // What was sent before the viewer stopped reading is the viewer's already.
    while (v->v.Next(0ms)) {
    }
  }
};

TEST(Stall, ALocalPauseReachesTheViewerOnceItReadsAgain) {
  Stalled s("2000");
  ASSERT_TRUE(s.v);
  // The tunnel's bound runs out long before the viewer reads again.
  s.h.DoVoid([&] { return s.h.host->Pause(s.h.Bound(100ms), true); });
  s.v->c->Stall(false);
  int pictures = 0;
  std::optional<std::string> state;
  for (int i = 0; i < 100 && !state; ++i) {
    auto m = s.v->v.Next(2s);
    if (!m) break;
    if (m->Name == "video") ++pictures;
    if (m->Name == "state") state = *m->Text("state");
  }
  EXPECT_EQ(state, "paused");
  // Before "paused" come only the pictures already on their way when the viewer read again (the
  // held send, the few in flight, what the carrier took in before the stall, more of them on a
  // loaded machine): a handful, never the queue full that a lost pause let through.
  EXPECT_LE(pictures, 16);
  EXPECT_FALSE(s.v->v.NextNamed("video", 200ms));
}

TEST(Stall, AServerEndCutsTheSendAStalledViewerHoldsAndIsAnsweredOnce) {
  Stalled s("2000");
  ASSERT_TRUE(s.v);
  // Another stream's end is no end of this session.
  EXPECT_FALSE(s.h.Do<bool>([&] { return s.h.host->End(s.h.Bound(100ms), "s_other", "left"); }));
  EXPECT_TRUE(s.h.Do<bool>([&] { return s.h.host->End(s.h.Bound(1s), s.v->sid, "revoked"); }));
  const auto served = s.v->Served();
  ASSERT_TRUE(served) << "the session still holds the stalled stream";
  EXPECT_EQ(served->Reason, "revoked");
  ASSERT_TRUE(s.h.WaitLog("screen.session.ended"));
  EXPECT_EQ(s.h.FindLog("screen.session.ended")->Attr("reason"), "revoked");
  EXPECT_EQ(s.h.host->Current(), "");
}

TEST(Stall, AStalledViewerHoldsTheHelperBackInsteadOfFillingMemory) {
  Stalled s("200000");
  ASSERT_TRUE(s.v);
  const uint64_t resumed = monotonicMicros();
  s.v->c->Stall(false);
  // Pictures made before the viewer read again are those the path held meanwhile: a few in
  // flight, not a queue full of them.
  int stale = 0;
  bool fresh = false;
  for (int i = 0; i < 600 && !fresh; ++i) {
    auto m = s.v->v.NextNamed("video", 2s);
    ASSERT_TRUE(m);
    const auto at = m->Int("timestamp_us");
    ASSERT_TRUE(at);
    if (static_cast<uint64_t>(*at) >= resumed) {
      fresh = true;
    } else {
      ++stale;
    }
  }
  EXPECT_TRUE(fresh);
  EXPECT_LE(stale, 10);
}

}  // namespace
}  // namespace velmora::media::testing
