// The real helper program, with the scripted capture source, in place of the fake helper under
// the connector's screen-session host: the launcher starts it, the host speaks to it over a real
// pipe, and a viewer gets its pictures.
#include <gtest/gtest.h>

#include <cstdlib>

#include "internal/media/harness_test.h"
#include "screen-helper/tests/process.h"

namespace velmora::media::testing {
namespace {

TEST(HelperUnderTheSessionHost, ServesAViewerAndEndsWithZeroWhenTheSessionEnds) {
  // Pictures larger than one frame, so they cross the pipe in chunks.
  ASSERT_EQ(setenv("VELMORA_SCRIPTED_BACKEND", "picture_bytes=40000", 1), 0);
  Harness h;
  h.launcher = screenpeers::FakeLauncher(helper::testing::BuiltProgram("velmora-screen-scripted"));
  h.Start(h.Base());
  auto v = h.Live();
  ASSERT_TRUE(v) << "no hello and live from the host";
  auto first = v->v.NextNamed("video", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Bool("key"), true);
  EXPECT_EQ(first->Data().size(), 40000u);
  auto second = v->v.NextNamed("video", 5s);
  ASSERT_TRUE(second);
  EXPECT_GT(second->Int("timestamp_us"), first->Int("timestamp_us"));

  EXPECT_TRUE(h.Do<bool>([&] { return h.host->End(h.Bound(), v->sid, "lease"); }));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (h.launcher.ExitCodes().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(h.launcher.ExitCodes(), std::vector<int>{0});
}

}  // namespace
}  // namespace velmora::media::testing
