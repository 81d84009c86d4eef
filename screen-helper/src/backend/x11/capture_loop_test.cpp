// The capture loop on a real X server, driven through the backend front as the session drives it.
#include "screen-helper/src/backend/x11/capture_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "screen-helper/src/backend/capture_backend.h"
#include "screen-helper/src/backend/x11/testing/decoder.h"
#include "screen-helper/src/backend/x11/testing/xvfb.h"
#include "screen-helper/src/backend/x11/x11_source.h"

namespace velmora::helper::backend {
namespace {

using namespace std::chrono_literals;
using testing::Rgb;
using Kind = testing::SeenEvent::Kind;

void ExpectColour(const testing::DecodedPicture& picture, int x, int y, Rgb want) {
  const Rgb got = picture.Mean(x, y, 8, 8);
  EXPECT_NEAR(got.r, want.r, 10);
  EXPECT_NEAR(got.g, want.g, 10);
  EXPECT_NEAR(got.b, want.b, 10);
}

class Loop : public ::testing::Test {
 protected:
  void StartServer(int width, int height, bool apart = false) {
    auto screen = testing::StartScreen(width, height, apart);
    ASSERT_TRUE(screen) << screen.error().Message();
    xvfb_ = std::move(screen->server);
    client_ = std::move(screen->client);
  }

  // With watch_desktop the loop binds to the display's input desktop first.
  void StartBackend(StartRequest request, std::string display = {}, bool watch_desktop = false) {
    if (display.empty()) display = xvfb_->display();
    LoopSetup setup{
        .screen = {display},
        .tuning = {},
        .choice = choice_,
        .log = &log_,
        // Real time, plus whatever the test skips ahead.
        .clock = [this] { return std::chrono::steady_clock::now() + skipped_.load(); },
        .desktop = nullptr,
    };
    auto [sender, receiver] = MakeQueue<BackendEvent>();
    events_ = std::move(receiver);
    backend_ = std::make_unique<CaptureBackend>(
        std::make_unique<X11Source>(
            std::move(setup), watch_desktop ? desktop::MakeDesktopPlatform(display) : nullptr),
        std::move(sender));
    ASSERT_TRUE(backend_->Start(request));
  }

  std::optional<BackendEvent> NextEvent(std::chrono::milliseconds within = 2s) {
    auto got = events_.ReceiveUntil(std::chrono::steady_clock::now() + within);
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  // The next picture, decoded (the decoder may wait for a key picture).
  std::optional<event::Picture> NextPicture(std::chrono::milliseconds within = 2s) {
    auto next = NextEvent(within);
    if (!next) return std::nullopt;
    auto* picture = std::get_if<event::Picture>(&*next);
    if (picture == nullptr) {
      ADD_FAILURE() << "an event other than a picture, index " << next->index();
      return std::nullopt;
    }
    return std::move(*picture);
  }

  std::optional<testing::DecodedPicture> Decode(const event::Picture& picture) {
    auto decoded = decoder_.Decode(picture.data);
    if (!decoded || decoded->size() != 1) return std::nullopt;
    return decoded->front();
  }

  bool Logged(std::string_view prefix) const {
    const auto lines = log_.Lines();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.starts_with(prefix); });
  }

  std::unique_ptr<testing::Xvfb> xvfb_;
  std::unique_ptr<testing::XClient> client_;
  std::optional<DesktopChoice> choice_;
  MemoryLog log_;
  std::atomic<std::chrono::steady_clock::duration> skipped_{};
  EventReceiver events_;
  std::unique_ptr<CaptureBackend> backend_;
  testing::H264Decoder decoder_;
};

TEST_F(Loop, StreamsWhatChangesAndCarriesCommandsBetweenPictures) {
  ASSERT_NO_FATAL_FAILURE(StartServer(640, 480));
  client_->Watch();  // draws go to a window over the screen, which also sees the input
  client_->Fill(0, 0, 640, 480, {200, 40, 40});
  ASSERT_NO_FATAL_FAILURE(StartBackend({"avc1.640028", 1920, 1080, 30, 2000}, {}, true));

  auto started = NextEvent();
  ASSERT_TRUE(started);
  const auto* facts = std::get_if<event::Started>(&*started);
  ASSERT_TRUE(facts && facts->result);
  EXPECT_EQ(facts->result->codec, "avc1.640028");
  EXPECT_EQ(facts->result->width, 640U);
  EXPECT_EQ(facts->result->height, 480U);
  EXPECT_GE(facts->result->dpr, 100U);

  auto first = NextPicture();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->key);
  auto decoded = Decode(*first);
  ASSERT_TRUE(decoded);
  ExpectColour(*decoded, 300, 200, {200, 40, 40});
  // A still screen sends nothing more.
  EXPECT_FALSE(NextEvent(300ms));

  client_->Fill(0, 0, 320, 240, {20, 200, 60});
  auto changed = NextPicture();
  ASSERT_TRUE(changed);
  EXPECT_FALSE(changed->key);
  EXPECT_GT(changed->timestamp_us, first->timestamp_us);
  decoded = Decode(*changed);
  ASSERT_TRUE(decoded);
  ExpectColour(*decoded, 100, 100, {20, 200, 60});
  ExpectColour(*decoded, 500, 400, {200, 40, 40});

  // A key picture on request, even though nothing changed.
  backend_->Keyframe();
  auto key = NextPicture();
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->key);

  // Input goes through between pictures: a pointer message in picture pixels, and a key.
  backend_->Pointer(320, 240, 0b001, 0);
  backend_->Key(0x61, true);
  std::optional<testing::SeenEvent> seen;
  bool clicked = false;
  bool typed = false;
  while ((!clicked || !typed) && (seen = client_->Next(2s))) {
    if (seen->kind == Kind::kButtonDown) {
      clicked = true;
      EXPECT_EQ(seen->x, 320);
      EXPECT_EQ(seen->y, 240);
    }
    if (seen->kind == Kind::kKeyDown) typed = seen->keysym == 0x61;
  }
  EXPECT_TRUE(clicked && typed);

  // Pause lets go of what is held and sends no pictures; resume sends a key picture at once.
  backend_->Pause();
  bool button_up = false;
  bool key_up = false;
  while ((!button_up || !key_up) && (seen = client_->Next(2s))) {
    button_up = button_up || (seen->kind == Kind::kButtonUp && seen->button == 1);
    key_up = key_up || (seen->kind == Kind::kKeyUp && seen->keysym == 0x61);
  }
  EXPECT_TRUE(button_up && key_up);
  client_->Fill(0, 0, 640, 480, {30, 30, 220});
  EXPECT_FALSE(NextEvent(300ms));
  backend_->Resume();
  auto resumed = NextPicture();
  ASSERT_TRUE(resumed);
  EXPECT_TRUE(resumed->key);
  decoded = Decode(*resumed);
  ASSERT_TRUE(decoded);
  ExpectColour(*decoded, 300, 200, {30, 30, 220});

  backend_->Stop();
  EXPECT_FALSE(backend_->Running());
  EXPECT_TRUE(
      Logged("screen.helper.encoder hardware_h264=0 software=x264 size=640x480 "
             "desktop=640x480 dpr="));
  EXPECT_TRUE(Logged("screen.helper.loop_start"));
  // The thread was bound to the display's input desktop before anything else.
  EXPECT_EQ(log_.Lines().front().rfind("screen.helper.desktop name=Default owner=", 0), 0U)
      << log_.Lines().front();
  EXPECT_TRUE(Logged("screen.helper.picture_end n=0 ms="));
  EXPECT_TRUE(Logged("screen.helper.stats pictures=4 capture_ms="))
      << ::testing::PrintToString(log_.Lines());
}

// The desktop record holds a connection of its own to the display: its loss must end in the
// failed event too, not in Xlib's exit of the whole process.
TEST_F(Loop, RenewsTheCaptureAfterAResizeAndGivesUpWhenTheDisplayStaysAway) {
  ASSERT_NO_FATAL_FAILURE(StartServer(640, 480, /*apart=*/true));
  client_->Fill(0, 0, 640, 480, {200, 200, 40});
  ASSERT_NO_FATAL_FAILURE(StartBackend({"avc1.42E01F", 320, 240, 30, 1000}, {}, true));
  auto started = NextEvent();
  ASSERT_TRUE(started);
  EXPECT_EQ(std::get<event::Started>(*started).result->width, 320U);
  ASSERT_TRUE(NextPicture());

  // A smaller screen: access is lost, the capture made anew, and the next picture is a key
  // picture of the same encoded size showing the new screen.
  ASSERT_TRUE(client_->Resize(480, 360));
  client_->Fill(0, 0, 480, 360, {40, 40, 200});
  std::optional<event::Picture> renewed;
  for (int i = 0; i < 5 && (!renewed || !renewed->key); ++i) renewed = NextPicture();
  ASSERT_TRUE(renewed && renewed->key);
  testing::H264Decoder late;
  auto decoded = late.Decode(renewed->data);
  ASSERT_TRUE(decoded && decoded->size() == 1);
  EXPECT_EQ(decoded->front().width, 320);
  // The drawing after the resize may land in the key picture or in one just after it.
  for (int i = 0; i < 5 && decoded->front().Mean(150, 100, 8, 8).b < 150; ++i) {
    auto next = NextPicture(1s);
    ASSERT_TRUE(next);
    decoded = late.Decode(next->data);
    ASSERT_TRUE(decoded && decoded->size() == 1);
  }
  ExpectColour(decoded->front(), 150, 100, {40, 40, 200});
  EXPECT_TRUE(Logged("screen.helper.access_lost"));

  // The display goes away: renewals fail quietly until the window has passed, then the loop
  // fails.
  client_.reset();
  xvfb_->Stop();
  std::this_thread::sleep_for(100ms);
  skipped_ = std::chrono::steady_clock::duration(11s);
  std::optional<BackendEvent> failed;
  while ((failed = NextEvent(3s)) && std::holds_alternative<event::Picture>(*failed)) {
  }
  ASSERT_TRUE(failed);
  ASSERT_TRUE(std::holds_alternative<event::Failed>(*failed));
  EXPECT_EQ(std::get<event::Failed>(*failed).code, HelperErrorCode::kFailed);
  EXPECT_TRUE(
      Logged("screen.helper.capture_failed: XOpenDisplay: cannot open display " + xvfb_->display()))
      << ::testing::PrintToString(log_.Lines());
  // The stop closes the desktop's lost connection and the process goes on.
  backend_->Stop();
  EXPECT_FALSE(backend_->Running());
}

TEST_F(Loop, OnTheSecureDesktopAStalledCaptureIsRemadeOnce) {
  ASSERT_NO_FATAL_FAILURE(StartServer(320, 240));
  client_->SetRootProperty(std::string(desktop::kInputDesktopProperty), "Winlogon");
  client_->SetRootProperty(std::string(desktop::kInputDesktopOwnerProperty), "S-1-5-18");
  client_->Fill(0, 0, 320, 240, {90, 90, 90});
  choice_ = DesktopChoice::kWinlogon;
  ASSERT_NO_FATAL_FAILURE(StartBackend({"avc1.42E01F", 0, 0, 30, 500}, {}, true));
  auto started = NextEvent();
  ASSERT_TRUE(started && std::get<event::Started>(*started).result);
  auto first = NextPicture();
  ASSERT_TRUE(first && first->key);
  // A second without a new picture: the capture is made anew, and its first picture is a key.
  auto remade = NextPicture(3s);
  ASSERT_TRUE(remade);
  EXPECT_TRUE(remade->key);
  EXPECT_GE(remade->timestamp_us, first->timestamp_us + 1'000'000);
  // Once in the loop's life: a later stall is left alone.
  EXPECT_FALSE(NextEvent(1500ms));
  backend_->Stop();
  EXPECT_TRUE(Logged("screen.helper.desktop name=Winlogon owner=S-1-5-18"));
  EXPECT_TRUE(Logged("screen.helper.remade desktop=Winlogon"));
  EXPECT_FALSE(Logged("screen.helper.nudge"));  // pictures came from the start
}

// A session held in its writes takes no events: the pictures that wait stay bounded, and what
// waits can still be decoded, the first picture after the dropped ones being a key picture.
TEST_F(Loop, PicturesNobodyTakesStayBoundedAndGoOnWithAKeyPicture) {
  ASSERT_NO_FATAL_FAILURE(StartServer(320, 240));
  ASSERT_NO_FATAL_FAILURE(StartBackend({"avc1.42E01F", 0, 0, 60, 2000}));
  for (int i = 0; i < 24; ++i) {
    client_->Fill(0, 0, 320, 240, {static_cast<std::uint8_t>(i * 10), 90, 90});
    std::this_thread::sleep_for(30ms);
  }
  std::vector<event::Picture> waiting;
  while (auto next = events_.TryReceive()) {
    if (auto* picture = std::get_if<event::Picture>(&*next)) waiting.push_back(std::move(*picture));
  }
  backend_->Stop();
  ASSERT_GE(waiting.size(), 2U);
  EXPECT_LE(waiting.size(), kWaitingPictures + 1);  // one may have come while taking
  EXPECT_TRUE(waiting[0].key);
  EXPECT_TRUE(waiting[1].key) << "a picture whose predecessors were dropped";
  EXPECT_TRUE(Logged("screen.helper.stats pictures="));
}

TEST_F(Loop, AStartWithoutADisplayFailsWithNoCapture) {
  ASSERT_NO_FATAL_FAILURE(StartServer(64, 64, /*apart=*/true));
  const std::string gone = xvfb_->display();
  client_.reset();
  xvfb_->Stop();
  ASSERT_NO_FATAL_FAILURE(StartBackend({"avc1.42E01F", 0, 0, 0, 0}, gone));
  auto started = NextEvent();
  ASSERT_TRUE(started);
  const auto& result = std::get<event::Started>(*started).result;
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), HelperErrorCode::kNoCapture);
  backend_->Stop();
  EXPECT_TRUE(Logged("screen.helper.start_failed: XOpenDisplay: cannot open display " + gone));
  EXPECT_FALSE(Logged("screen.helper.stats"));
}

}  // namespace
}  // namespace velmora::helper::backend
