// Capture from a real X server, and the whole way from the screen to a decoded picture.
#include "screen-helper/src/backend/x11/desktop_capture.h"

#include <gtest/gtest.h>

#include <thread>

#include "screen-helper/src/backend/x11/h264_encoder.h"
#include "screen-helper/src/backend/x11/nv12.h"
#include "screen-helper/src/backend/x11/size_fit.h"
#include "screen-helper/src/backend/x11/testing/decoder.h"
#include "screen-helper/src/backend/x11/testing/xvfb.h"

namespace velmora::helper::backend {
namespace {

using namespace std::chrono_literals;
using testing::Rgb;

testing::Rgb PixelAt(const Picture& picture, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = picture.bytes.data() + y * picture.stride + x * 4;
  return {p[2], p[1], p[0]};
}

void ExpectRgb(Rgb got, Rgb want, int tolerance) {
  EXPECT_NEAR(got.r, want.r, tolerance);
  EXPECT_NEAR(got.g, want.g, tolerance);
  EXPECT_NEAR(got.b, want.b, tolerance);
}

// Acquires until the capture reports access lost, for at most a second.
bool LosesAccess(DesktopCapture& capture) {
  for (int i = 0; i < 100; ++i) {
    auto acquired = capture.Acquire();
    if (!acquired) return base::Is(acquired.error(), kAccessLost);
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class Screen : public ::testing::Test {
 protected:
  void Start(int width, int height, bool apart = false) {
    auto screen = testing::StartScreen(width, height, apart);
    ASSERT_TRUE(screen) << screen.error().Message();
    xvfb_ = std::move(screen->server);
    client_ = std::move(screen->client);
  }
  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::XClient> client_;
};

TEST_F(Screen, CopiesOnlyWhatChanged) {
  ASSERT_NO_FATAL_FAILURE(Start(640, 480));
  client_->Fill(0, 0, 320, 480, {200, 30, 40});
  client_->Fill(320, 0, 320, 480, {10, 120, 250});
  auto capture = DesktopCapture::Create({xvfb_->display()});
  ASSERT_TRUE(capture) << capture.error().Message();
  EXPECT_EQ(capture->output(), (OutputRect{0, 0, 640, 480}));
  EXPECT_EQ(capture->last_acquire(), "none");

  // The first acquire always gives the screen as it is.
  auto first = capture->Acquire();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->width, 640U);
  EXPECT_EQ((*first)->height, 480U);
  EXPECT_GE((*first)->stride, 640U * 4);
  ExpectRgb(PixelAt(**first, 10, 10), {200, 30, 40}, 0);
  ExpectRgb(PixelAt(**first, 600, 470), {10, 120, 250}, 0);
  EXPECT_EQ(capture->last_acquire(), "copied");

  // A still screen gives nothing, and costs no copy.
  auto still = capture->Acquire();
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  EXPECT_EQ(capture->last_acquire(), "timeout");
  EXPECT_EQ(capture->pictures(), 1U);

  client_->Fill(100, 100, 20, 20, {0, 255, 0});
  std::optional<Picture> changed;
  for (int i = 0; i < 100 && !changed; ++i) {
    auto acquired = capture->Acquire();
    ASSERT_TRUE(acquired);
    changed = *acquired;
    if (!changed) std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(changed);
  ExpectRgb(PixelAt(*changed, 110, 110), {0, 255, 0}, 0);
  ExpectRgb(PixelAt(*changed, 10, 10), {200, 30, 40}, 0);
  EXPECT_EQ(capture->pictures(), 2U);
}

TEST_F(Screen, AccessIsLostWhenTheScreenResizesOrGoesAway) {
  ASSERT_NO_FATAL_FAILURE(Start(640, 480, /*apart=*/true));
  auto capture = DesktopCapture::Create({xvfb_->display()});
  ASSERT_TRUE(capture);
  ASSERT_TRUE(capture->Acquire());

  ASSERT_TRUE(client_->Resize(480, 360));
  EXPECT_TRUE(LosesAccess(*capture));
  // A new capture takes the new size.
  auto remade = DesktopCapture::Create({xvfb_->display()});
  ASSERT_TRUE(remade) << remade.error().Message();
  EXPECT_EQ(remade->output(), (OutputRect{0, 0, 480, 360}));
  auto picture = remade->Acquire();
  ASSERT_TRUE(picture && *picture);
  EXPECT_EQ((*picture)->width, 480U);

  client_.reset();
  xvfb_->Stop();
  // The process lives on: the display's end is a result, not an exit.
  EXPECT_TRUE(LosesAccess(*remade));
  auto gone = DesktopCapture::Create({xvfb_->display()});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Message(), "XOpenDisplay: cannot open display " + xvfb_->display());
}

// A grid of distinct colours over the whole screen.
constexpr int kColumns = 4;
constexpr int kRows = 3;
Rgb CellColour(int column, int row) {
  return {static_cast<std::uint8_t>(40 + 60 * column), static_cast<std::uint8_t>(220 - 70 * row),
          static_cast<std::uint8_t>((column + row) % 2 == 0 ? 30 : 200)};
}
void DrawGrid(testing::XClient& client, int width, int height) {
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      client.Fill(column * width / kColumns, row * height / kRows, width / kColumns + 1,
                  height / kRows + 1, CellColour(column, row));
    }
  }
}
void ExpectGrid(const testing::DecodedPicture& picture) {
  const int cell_w = picture.width / kColumns;
  const int cell_h = picture.height / kRows;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      SCOPED_TRACE(::testing::Message() << "cell " << column << "," << row);
      // The middle of each cell, away from the blurred edges.
      ExpectRgb(picture.Mean(column * cell_w + cell_w / 4, row * cell_h + cell_h / 4, cell_w / 2,
                             cell_h / 2),
                CellColour(column, row), 10);
    }
  }
}

TEST_F(Screen, TheViewerSeesWhatWasDrawnInBothCodecsAndAfterAResize) {
  ASSERT_NO_FATAL_FAILURE(Start(1600, 900));
  DrawGrid(*client_, 1600, 900);
  for (const CodecProfile& profile : kCodecProfiles) {
    SCOPED_TRACE(profile.codec);
    auto capture = DesktopCapture::Create({xvfb_->display()});
    ASSERT_TRUE(capture);
    const PictureSize size = SizeFit(1600, 900, 1920, 1080, profile.macroblock_budget);
    EXPECT_EQ(size,
              profile.profile_idc == 66 ? (PictureSize{1280, 720}) : (PictureSize{1600, 900}));
    auto encoder = H264Encoder::Create(profile, size.width, size.height, 30, 4000);
    ASSERT_TRUE(encoder);
    NV12Converter converter;
    std::vector<std::uint8_t> nv12;
    testing::H264Decoder decoder;

    auto picture = capture->Acquire();
    ASSERT_TRUE(picture && *picture);
    converter.Convert((*picture)->bytes, (*picture)->width, (*picture)->height, (*picture)->stride,
                      size.width, size.height, nv12);
    auto frames = encoder->Encode(nv12, 0, false);
    ASSERT_TRUE(frames && frames->size() == 1);
    auto decoded = decoder.Decode(frames->front().data);
    ASSERT_TRUE(decoded && decoded->size() == 1);
    EXPECT_EQ(decoded->front().profile, profile.profile_idc);
    EXPECT_EQ(decoded->front().width, static_cast<int>(size.width));
    ExpectGrid(decoded->front());
  }

  // A smaller screen reaches the same encoder scaled to its size; a viewer that starts at the
  // key picture after the change sees the new drawing.
  ASSERT_TRUE(client_->Resize(1200, 700));
  DrawGrid(*client_, 1200, 700);
  const CodecProfile& high = kCodecProfiles[1];
  auto encoder = H264Encoder::Create(high, 1600, 900, 30, 4000);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->Encode(std::vector<std::uint8_t>(1600 * 900 * 3 / 2, 16), 0, false));
  auto capture = DesktopCapture::Create({xvfb_->display()});
  ASSERT_TRUE(capture);
  auto picture = capture->Acquire();
  ASSERT_TRUE(picture && *picture);
  EXPECT_EQ((*picture)->width, 1200U);
  std::vector<std::uint8_t> nv12;
  NV12Converter().Convert((*picture)->bytes, 1200, 700, (*picture)->stride, 1600, 900, nv12);
  auto frames = encoder->Encode(nv12, 33'333, true);
  ASSERT_TRUE(frames && frames->size() == 1);
  EXPECT_TRUE(frames->front().key);
  testing::H264Decoder late;
  auto decoded = late.Decode(frames->front().data);
  ASSERT_TRUE(decoded && decoded->size() == 1);
  EXPECT_EQ(decoded->front().width, 1600);
  ExpectGrid(decoded->front());
}

}  // namespace
}  // namespace velmora::helper::backend
