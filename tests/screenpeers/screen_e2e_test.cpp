// The whole screen path: the fake link server, the tunnel, the session host, a session and the
// fake screen helper as a real process on a real pipe, and back to a fake viewer on the server's
// stream endpoint.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/screenpeers/screen_rig.h"

namespace velmora::screenpeers {
namespace {

// Pictures in order and intact; the first is a key picture.
void ExpectPictures(FakeViewer& v, std::size_t n) {
  std::optional<uint64_t> last;
  for (std::size_t i = 0; i < n; ++i) {
    auto m = v.NextNamed("video", 5s);
    ASSERT_TRUE(m) << "picture " << i << " " << v.Violation();
    if (i == 0) {
      EXPECT_EQ(m->Bool("key"), true);
    }
    const auto seq = PictureSeq(m->Data());
    ASSERT_TRUE(seq) << "picture " << i << " is not intact";
    if (last) {
      EXPECT_EQ(*seq, *last + 1);
    }
    last = seq;
  }
}

TEST(ScreenPath, PicturesAndInputFlowUntilTheServerEndsTheSession) {
  // Pictures of 70,000 bytes travel as chunk frames.
  Rig rig({{"--every", "5", "--bytes", "70000", "--key-every", "10"}});
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto viewer = rig.Open(sid);
  ASSERT_NE(viewer, nullptr);
  viewer->v.Hello();
  auto hello = viewer->v.NextNamed("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello->Text("codec"), "avc1.42E01F");
  auto live = viewer->v.NextNamed("state");
  ASSERT_TRUE(live);
  EXPECT_EQ(*live->Text("state"), "live");
  ExpectPictures(viewer->v, 20);

  viewer->v.Send("key", {{"keysym", int64_t{0xff0d}}, {"down", true}});
  viewer->v.Send("key", {{"keysym", int64_t{0xff0d}}, {"down", false}});
  EXPECT_TRUE(rig.Recorded("key down=true keysym=65293"));
  EXPECT_TRUE(rig.Recorded("key down=false keysym=65293"));

  rig.control->SendText(R"({"t":"end","stream_id":")" + sid + R"(","reason":"removed"})");
  auto ended = viewer->v.NextNamed("state");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended->Text("reason"), "removed");
  ASSERT_TRUE(viewer->conn->WaitEnded());
  EXPECT_EQ(viewer->conn->ClientCloseCode(), 1000);
  EXPECT_EQ(rig.control->NextText(R"({"t":"ended")").value_or(""),
            R"({"t":"ended","stream_id":")" + sid + R"("})");
  EXPECT_TRUE(rig.Recorded("stop"));
}

TEST(ScreenPath, ASilentRelayIsResumedByASecondStreamWithTheToken) {
  Rig rig({{"--every", "10", "--key-every", "5"}});
  ASSERT_NE(rig.control, nullptr);
  const std::string first = linkserver::NewStreamID();
  auto viewer = rig.Open(first);
  ASSERT_NE(viewer, nullptr);
  viewer->v.Hello();
  auto hello = viewer->v.NextNamed("hello");
  ASSERT_TRUE(hello);
  const std::string token = *hello->Text("session");
  ExpectPictures(viewer->v, 3);

  // The connection drops without a close frame: the session waits for the viewer.
  viewer->conn->Drop();
  EXPECT_EQ(rig.control->NextText(R"({"t":"ended")").value_or(""),
            R"({"t":"ended","stream_id":")" + first + R"("})");
  const std::string second = linkserver::NewStreamID();
  auto back = rig.Open(second);
  ASSERT_NE(back, nullptr);
  back->v.Hello("avc1.42E01F", token);
  auto again = back->v.NextNamed("hello");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Text("session"), token);
  ExpectPictures(back->v, 5);
  EXPECT_EQ(rig.host->Current(), second);
  EXPECT_EQ(rig.launcher.Pipes().size(), 1u);
}

TEST(ScreenPath, ExitCode20RestartsTheHelperOnANewPipe) {
  Rig rig({{"--every", "10", "--pictures", "5", "--exit", "20"}, {"--every", "10"}});
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto viewer = rig.Open(sid);
  ASSERT_NE(viewer, nullptr);
  viewer->v.Hello();
  ASSERT_TRUE(viewer->v.NextNamed("hello"));
  ExpectPictures(viewer->v, 5);
  // The second helper counts from 0 again and starts with a key picture.
  auto m = viewer->v.NextNamed("video", 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Bool("key"), true);
  EXPECT_EQ(PictureSeq(m->Data()), 0u);
  const auto pipes = rig.launcher.Pipes();
  ASSERT_EQ(pipes.size(), 2u);
  EXPECT_NE(pipes[0], pipes[1]);
  EXPECT_EQ(rig.launcher.ExitCodes().front(), 20);
}

// The real helper program with its scripted capture source in place of the fake helper.
TEST(ScreenPath, TheRealHelperProgramServesAViewerThroughTheTunnel) {
  const std::string program = VELMORA_SCRIPTED_HELPER;
  if (program.empty() || !std::filesystem::exists(program)) {
    GTEST_SKIP() << "velmora-screen-scripted is not built on this platform";
  }
  ASSERT_EQ(setenv("VELMORA_SCRIPTED_BACKEND", "picture_bytes=40000", 1), 0);
  Rig rig({}, true, program);
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto viewer = rig.Open(sid);
  ASSERT_NE(viewer, nullptr);
  viewer->v.Hello();
  ASSERT_TRUE(viewer->v.NextNamed("hello"));
  std::optional<int64_t> last;
  for (int i = 0; i < 5; ++i) {
    auto m = viewer->v.NextNamed("video", 5s);
    ASSERT_TRUE(m) << "picture " << i << " " << viewer->v.Violation();
    if (i == 0) {
      EXPECT_EQ(m->Bool("key"), true);
    }
    EXPECT_EQ(m->Data().size(), 40000u);
    if (last) {
      EXPECT_GT(m->Int("timestamp_us"), last);
    }
    last = m->Int("timestamp_us");
  }
  rig.control->SendText(R"({"t":"end","stream_id":")" + sid + R"(","reason":"left"})");
  auto ended = viewer->v.NextNamed("state");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended->Text("reason"), "left");
  EXPECT_EQ(rig.control->NextText(R"({"t":"ended")").value_or(""),
            R"({"t":"ended","stream_id":")" + sid + R"("})");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (rig.launcher.ExitCodes().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rig.launcher.ExitCodes(), std::vector<int>{0});
}

}  // namespace
}  // namespace velmora::screenpeers
