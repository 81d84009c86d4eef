// The real helper program with its X11 capture under the connector's screen-session host: it
// captures a private Xvfb, and what the viewer receives decodes to the colours drawn there.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "internal/media/harness_test.h"
#include "screen-helper/src/backend/x11/testing/decoder.h"
#include "screen-helper/src/backend/x11/testing/xvfb.h"
#include "screen-helper/tests/process.h"

namespace velmora::media::testing {
namespace {

using helper::backend::testing::Rgb;

// The helper reads DISPLAY from the environment it inherits from this process; the guard points
// it at the test's own server and puts back whatever was there before.
class DisplayGuard {
 public:
  explicit DisplayGuard(const std::string& display) {
    if (const char* old = std::getenv("DISPLAY")) old_ = old;
    setenv("DISPLAY", display.c_str(), 1);
  }
  ~DisplayGuard() {
    if (old_) {
      setenv("DISPLAY", old_->c_str(), 1);
    } else {
      unsetenv("DISPLAY");
    }
  }
  DisplayGuard(const DisplayGuard&) = delete;
  DisplayGuard& operator=(const DisplayGuard&) = delete;

 private:
  std::optional<std::string> old_;
};

struct Drawn {
  int x, y, w, h;
  Rgb colour;
};

TEST(X11HelperUnderTheSessionHost, ViewerDecodesTheColoursDrawnOnTheScreen) {
  constexpr int kWidth = 640;
  constexpr int kHeight = 480;
  auto screen = helper::backend::testing::StartScreen(kWidth, kHeight);
  if (!screen) GTEST_SKIP() << "no private X server: " << screen.error().Message();
  // Colours apart in every channel, so a swapped plane or channel shows.
  const Drawn drawn[] = {
      {0, 0, 320, 240, {200, 40, 40}},
      {320, 0, 320, 240, {40, 200, 60}},
      {0, 240, 320, 240, {50, 60, 210}},
      {320, 240, 320, 240, {230, 220, 60}},
  };
  for (const auto& d : drawn) screen->client->Fill(d.x, d.y, d.w, d.h, d.colour);

  const DisplayGuard display(screen->server->display());
  Harness h;
  h.launcher = screenpeers::FakeLauncher(helper::testing::BuiltProgram("velmora-screen"));
  Options o = h.Base();
  // Room for the whole screen, so the pictures are the screen at its own scale.
  o.Start = {.MaxWidth = kWidth, .MaxHeight = kHeight, .FPS = 30, .BitrateKbps = 4000};
  h.Start(std::move(o));

  auto v = h.Open();
  v->v.Hello("avc1.42E01F", "");
  auto hello = v->v.NextNamed("hello", 10s);
  ASSERT_TRUE(hello) << "no hello from the host";
  EXPECT_EQ(*hello->Text("codec"), "avc1.42E01F");
  EXPECT_EQ(hello->Int("width"), kWidth);
  EXPECT_EQ(hello->Int("height"), kHeight);
  auto live = v->v.NextNamed("state", 5s);
  ASSERT_TRUE(live);
  ASSERT_EQ(*live->Text("state"), "live");

  auto first = v->v.NextNamed("video", 5s);
  ASSERT_TRUE(first) << "no picture";
  EXPECT_EQ(first->Bool("key"), true);
  helper::backend::testing::H264Decoder decoder;
  auto decoded = decoder.Decode(first->Data());
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_FALSE(decoded->empty()) << "the key picture alone decodes to nothing";
  const auto& picture = decoded->front();
  EXPECT_EQ(picture.width, *hello->Int("width"));
  EXPECT_EQ(picture.height, *hello->Int("height"));
  for (const auto& d : drawn) {
    SCOPED_TRACE(::testing::Message() << "rectangle at " << d.x << "," << d.y);
    // The middle half of each rectangle, away from the edges the encoder blurs.
    const Rgb got = picture.Mean(d.x + d.w / 4, d.y + d.h / 4, d.w / 2, d.h / 2);
    EXPECT_NEAR(got.r, d.colour.r, 12);
    EXPECT_NEAR(got.g, d.colour.g, 12);
    EXPECT_NEAR(got.b, d.colour.b, 12);
  }

  EXPECT_TRUE(h.Do<bool>([&] { return h.host->End(h.Bound(), v->sid, "lease"); }));
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (h.launcher.ExitCodes().empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(h.launcher.ExitCodes(), std::vector<int>{0});
}

}  // namespace
}  // namespace velmora::media::testing
