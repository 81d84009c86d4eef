#include "screen-helper/src/backend/x11/capture_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "screen-helper/src/backend/x11/desktop_capture.h"
#include "screen-helper/src/backend/x11/input.h"
#include "screen-helper/src/backend/x11/nv12.h"
#include "screen-helper/src/backend/x11/size_fit.h"

namespace velmora::helper::backend {

std::chrono::nanoseconds PictureInterval(std::uint32_t fps) {
  const std::uint64_t per_second = std::max<std::uint32_t>(fps, 1);
  return std::chrono::nanoseconds((1'000'000'000 + per_second / 2) / per_second);
}

std::uint32_t DevicePixelRatio(std::uint32_t dpi) {
  return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::uint64_t{dpi} * 100 / 96), 100,
                                   400);
}

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

constexpr Duration kRenewalWindow = 10s;
constexpr Duration kRecreateEvery = 200ms;
constexpr Duration kRepeatEvery = 100ms;
constexpr Duration kRemakeAfter = 1s;
constexpr Duration kNudgeAfter = 300ms;
constexpr std::uint32_t kRepeatLimit = 21;
constexpr std::uint64_t kRefedLines = 10;
constexpr std::uint32_t kLoggedSteps = 6;

std::uint64_t WholeSeconds(Duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0));
}

std::uint64_t WholeMilliseconds(Duration d) {
  return static_cast<std::uint64_t>(
      std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count(), 0));
}

std::string OrUnknown(const std::string& text) { return text.empty() ? "?" : text; }

// What a picture step gives: its frames, or that it failed (already logged).
struct StepFailed {};
using StepResult = std::expected<std::vector<EncodedFrame>, StepFailed>;

class CaptureLoop {
 public:
  CaptureLoop(const LoopSetup& setup, const StartRequest& request, const CodecProfile& profile,
              EventSender events, CommandReceiver commands)
      : setup_(setup),
        log_(*setup.log),
        request_(request),
        profile_(profile),
        events_(std::move(events)),
        commands_(std::move(commands)),
        injector_(MakeInputInjector(setup.screen)) {}

  void Run() {
    if (!Start()) return;
    bool paused = false;
    while (true) {
      const TimePoint now = Now();
      if (!paused && now >= due_) {
        StepResult frames = PictureStep(now);
        if (!frames) {
          events_.Send(event::Failed{HelperErrorCode::kFailed});
          End();
          return;
        }
        for (EncodedFrame& frame : *frames) {
          const PictureSent sent = SendPicture(
              events_, event::Picture{frame.timestamp, frame.key, std::move(frame.data)});
          if (sent == PictureSent::kDropped) key_wanted_ = true;
        }
        due_ = std::max(due_ + interval_, now);
      }
      // Commands are carried out at once while the next picture is not yet due; paused, the loop
      // sleeps on the queue until the session says something.
      const auto wait = paused ? Duration(24h) : std::max(due_ - Now(), Duration::zero());
      auto command = commands_.ReceiveUntil(std::chrono::steady_clock::now() + wait);
      if (!command) {
        if (command.error() == QueueEmpty::kClosed) break;
        continue;
      }
      if (std::holds_alternative<command::Stop>(*command)) break;
      if (std::holds_alternative<command::Pause>(*command)) {
        paused = true;
        ReleaseInput();
      } else if (std::holds_alternative<command::Resume>(*command)) {
        paused = false;
        key_wanted_ = true;
      } else {
        Carry(*command);
      }
    }
    End();
  }

 private:
  TimePoint Now() const { return setup_.clock(); }

  bool Start() {
    if (setup_.desktop != nullptr) WatchDesktop({}, /*log_unchanged=*/true);
    auto capture = DesktopCapture::Create(setup_.screen);
    if (!capture) return StartFailed(HelperErrorCode::kNoCapture, capture.error().Message());
    capture_.emplace(std::move(*capture));
    output_ = capture_->output();
    const auto side = [](std::int64_t length) {
      return length < 3 ? std::uint32_t{2} : static_cast<std::uint32_t>(length);
    };
    const std::uint32_t desktop_width = side(std::int64_t{output_.right} - output_.left);
    const std::uint32_t desktop_height = side(std::int64_t{output_.bottom} - output_.top);
    const PictureSize size = SizeFit(desktop_width, desktop_height, request_.max_width,
                                     request_.max_height, profile_.macroblock_budget);
    width_ = size.width;
    height_ = size.height;
    dpr_ = DevicePixelRatio(capture_->dpi());
    auto encoder = H264Encoder::Create(profile_, width_, height_, request_.fps,
                                       request_.bitrate_kbps, setup_.tuning);
    if (!encoder) {
      capture_.reset();
      return StartFailed(HelperErrorCode::kNoEncoder, encoder.error().Message());
    }
    encoder_.emplace(std::move(*encoder));
    log_.Event("screen.helper.encoder",
               {{"hardware_h264", encoder_->HardwareEncoders()},
                {"software", std::string(encoder_->SoftwareName())},
                {"size", fmt::format("{}x{}", width_, height_)},
                {"desktop", fmt::format("{}x{}", desktop_width, desktop_height)},
                {"dpr", dpr_}});
    started_at_ = Now();
    last_feed_at_ = Now();
    last_picture_at_ = Now();
    origin_ = Now();
    events_.Send(event::Started{StreamFacts{std::string(profile_.codec), width_, height_, dpr_}});
    log_.Event("screen.helper.loop_start");
    interval_ = std::chrono::duration_cast<Duration>(PictureInterval(request_.fps));
    due_ = Now();
    return true;
  }

  bool StartFailed(HelperErrorCode code, const std::string& text) {
    log_.Failure("screen.helper.start_failed", text);
    events_.Send(event::Started{std::unexpected(code)});
    return false;
  }

  // Runs the desktop watch and logs what it did; a changed desktop is logged, an unchanged one
  // only at the start.
  void WatchDesktop(const std::function<void()>& release_input, bool log_unchanged) {
    auto changed =
        desktop::InputDesktopWatch(desktop_, setup_.choice, log_, *setup_.desktop, release_input);
    if (!changed) {
      log_.Failure("screen.helper.desktop_failed", changed.error());
    } else if (*changed == desktop::DesktopChange::kChanged || log_unchanged) {
      log_.Event("screen.helper.desktop",
                 {{"name", OrUnknown(desktop_.name)}, {"owner", OrUnknown(desktop_.owner)}});
    }
  }

  void Carry(const BackendCommand& command) {
    if (const auto* rate = std::get_if<command::Bitrate>(&command)) {
      encoder_->SetBitrate(rate->kbps);
    } else if (const auto* pointer = std::get_if<command::Pointer>(&command)) {
      held_.Pointer(*injector_, pointer->x, pointer->y, pointer->buttons, pointer->wheel, output_,
                    width_, height_);
    } else if (const auto* key = std::get_if<command::Key>(&command)) {
      held_.Key(*injector_, key->keysym, key->down);
    } else if (std::holds_alternative<command::Keyframe>(command)) {
      key_wanted_ = true;
    }
  }

  void ReleaseInput() { held_.ReleaseAll(*injector_); }

  bool Winlogon() const { return setup_.choice == DesktopChoice::kWinlogon; }

  StepResult PictureStep(TimePoint t0) {
    if (logged_steps_ < kLoggedSteps)
      log_.Event("screen.helper.picture_begin", {{"n", logged_steps_}});
    StepResult result = TakePicture(t0);
    if (logged_steps_ < kLoggedSteps) {
      log_.Event("screen.helper.picture_end",
                 {{"n", logged_steps_},
                  {"ms", WholeMilliseconds(Now() - t0)},
                  {"ok", result.has_value()},
                  {"encoded_frames", result ? result->size() : std::size_t{0}},
                  {"have_picture", have_picture_}});
      ++logged_steps_;
    }
    return result;
  }

  StepResult CaptureFailed(const std::string& text) {
    log_.Failure("screen.helper.capture_failed", text);
    return std::unexpected(StepFailed{});
  }

  void OpenRenewalWindow(TimePoint t0) {
    if (renewal_since_) return;
    renewal_since_ = t0;
    last_attempt_at_.reset();
  }

  bool RenewalOverdue(TimePoint t0) const {
    return renewal_since_ && t0 - *renewal_since_ >= kRenewalWindow;
  }

  StepResult TakePicture(TimePoint t0) {
    const TimePoint t1 = Now();
    if (!capture_) return Recreate(t0);
    if (RenewalOverdue(t0)) return CaptureFailed("no picture from the remade duplication");

    auto acquired = capture_->Acquire();
    if (!acquired) {
      if (!base::Is(acquired.error(), kAccessLost))
        return CaptureFailed(acquired.error().Message());
      log_.Event("screen.helper.access_lost");
      capture_.reset();
      if (RenewalOverdue(t0)) return CaptureFailed("lost again after the renewal window");
      OpenRenewalWindow(t0);
      return Recreate(t0);
    }
    const std::optional<Picture>& picture = *acquired;
    if (picture) {
      last_picture_at_ = t0;
    } else if (Winlogon() && !remade_ && capture_->pictures() > 0 &&
               t0 - last_picture_at_ >= kRemakeAfter) {
      // The secure desktop sometimes stops delivering without losing access: renew once.
      remade_ = true;
      log_.Event("screen.helper.remade", {{"desktop", OrUnknown(desktop_.name)}});
      capture_.reset();
      OpenRenewalWindow(t0);
      return Recreate(t0);
    } else if (Winlogon() && !have_picture_ && !nudged_ && t0 - started_at_ >= kNudgeAfter) {
      // A secure desktop that has drawn nothing yet draws after the pointer moved.
      nudged_ = true;
      log_.Event("screen.helper.nudge", {{"desktop", OrUnknown(desktop_.name)}});
      const std::uint32_t sent = injector_->NudgePointer();
      log_.Event("screen.helper.nudged", {{"sent", sent}});
    }

    const std::uint64_t second = WholeSeconds(t0 - started_at_);
    if (!have_picture_ && second <= 10 && second > no_picture_logged_) {
      no_picture_logged_ = second;
      log_.Event("screen.helper.no_picture_yet",
                 {{"s", second}, {"last_acquire", std::string(capture_->last_acquire())}});
    }
    if (second <= 30 && second > tick_logged_) {
      tick_logged_ = second;
      log_.Event("screen.helper.tick", {{"s", second},
                                        {"desktop", OrUnknown(desktop_.name)},
                                        {"last_acquire", std::string(capture_->last_acquire())},
                                        {"dupl_pictures", capture_->pictures()},
                                        {"enc_in", enc_in_},
                                        {"enc_out", enc_out_},
                                        {"real", real_},
                                        {"repeats", repeats_}});
    }

    const TimePoint t2 = Now();
    if (picture) {
      renewal_since_.reset();
      converter_.Convert(picture->bytes, picture->width, picture->height, picture->stride, width_,
                         height_, last_picture_);
      have_picture_ = true;
    } else if (key_wanted_) {
      if (!have_picture_) return std::vector<EncodedFrame>{};
    } else if (have_picture_ && enc_out_ < real_ && t0 - last_feed_at_ >= kRepeatEvery) {
      // The encoder holds output back and the screen is still: feed the last picture again.
      repeat_pending_ = true;
    } else {
      return std::vector<EncodedFrame>{};
    }
    return Feed(t0, t1, t2);
  }

  StepResult Feed(TimePoint t0, TimePoint t1, TimePoint t2) {
    const TimePoint t3 = Now();
    const bool force_key = key_wanted_;
    const auto timestamp = static_cast<std::uint64_t>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(t0 - origin_).count(), 0));
    auto frames = encoder_->Encode(last_picture_, timestamp, force_key);
    if (!frames) {
      log_.Failure("screen.helper.encode_failed", frames.error().Message());
      return std::unexpected(StepFailed{});
    }
    const TimePoint t4 = Now();
    ++enc_in_;
    enc_out_ += frames->size();
    if (force_key) key_wanted_ = false;

    if (repeat_pending_) {
      repeat_pending_ = false;
      ++repeats_;
      repeat_out_ += frames->size();
      if (repeats_ >= kRepeatLimit && repeat_out_ > 0) {
        log_.Event("screen.helper.resync",
                   {{"real", real_}, {"enc_out", enc_out_}, {"repeats", repeats_}});
        real_ = enc_out_;
        CountRefed();
      } else if (repeats_ >= kRepeatLimit) {
        log_.Event("screen.helper.encoder_stuck",
                   {{"repeats", repeats_}, {"enc_in", enc_in_}, {"enc_out", enc_out_}});
        return std::unexpected(StepFailed{});
      } else if (enc_out_ >= real_) {
        CountRefed();
      }
    } else {
      real_ = enc_in_;
      repeats_ = 0;
      repeat_out_ = 0;
    }
    last_feed_at_ = t0;
    ++pictures_;
    capture_time_ += t2 - t1;
    convert_time_ += t3 - t2;
    encode_time_ += t4 - t3;
    return std::move(*frames);
  }

  void CountRefed() {
    ++refed_;
    if (refed_ <= kRefedLines) log_.Event("screen.helper.refed", {{"repeats", repeats_}});
  }

  StepResult Recreate(TimePoint t0) {
    if (last_attempt_at_ && t0 - *last_attempt_at_ < kRecreateEvery) {
      return std::vector<EncodedFrame>{};
    }
    last_attempt_at_ = t0;
    if (setup_.desktop != nullptr) {
      WatchDesktop([this] { ReleaseInput(); }, /*log_unchanged=*/false);
    }
    auto capture = DesktopCapture::Create(setup_.screen);
    if (!capture) {
      if (RenewalOverdue(t0)) return CaptureFailed(capture.error().Message());
      return std::vector<EncodedFrame>{};
    }
    // The encoded size stays; a new output size reaches the encoder through the scaling.
    capture_.emplace(std::move(*capture));
    output_ = capture_->output();
    have_picture_ = false;
    started_at_ = t0;
    nudged_ = false;
    no_picture_logged_ = 0;
    tick_logged_ = 0;
    key_wanted_ = true;
    return std::vector<EncodedFrame>{};
  }

  void End() {
    ReleaseInput();
    if (pictures_ > 0) {
      const auto mean_ms = [this](Duration total) {
        return fmt::format("{:.2f}", std::chrono::duration<double>(total).count() * 1000 /
                                         static_cast<double>(pictures_));
      };
      log_.Event("screen.helper.stats", {{"pictures", pictures_},
                                         {"capture_ms", mean_ms(capture_time_)},
                                         {"convert_ms", mean_ms(convert_time_)},
                                         {"encode_ms", mean_ms(encode_time_)}});
    }
    capture_.reset();
    encoder_.reset();
    events_.Release();
  }

  const LoopSetup& setup_;
  DiagnosticLog& log_;
  const StartRequest& request_;
  const CodecProfile& profile_;
  EventSender events_;
  CommandReceiver commands_;

  desktop::CaptureDesktop desktop_;  // the thread's desktop binding
  std::optional<H264Encoder> encoder_;
  std::optional<DesktopCapture> capture_;
  std::unique_ptr<InputInjector> injector_;
  HeldInput held_;  // the buttons and HeldKeys
  NV12Converter converter_;
  OutputRect output_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t dpr_ = 0;
  std::vector<std::uint8_t> last_picture_;  // kept as storage; have_picture_ says if it holds one
  bool have_picture_ = false;

  TimePoint started_at_;
  TimePoint last_feed_at_;
  TimePoint last_picture_at_;
  TimePoint origin_;
  std::optional<TimePoint> renewal_since_;
  std::optional<TimePoint> last_attempt_at_;
  TimePoint due_;
  Duration interval_{};

  std::uint64_t pictures_ = 0;
  Duration capture_time_{};
  Duration convert_time_{};
  Duration encode_time_{};
  std::uint64_t enc_in_ = 0;
  std::uint64_t enc_out_ = 0;
  std::uint64_t real_ = 0;
  std::uint32_t repeats_ = 0;
  std::uint64_t repeat_out_ = 0;
  std::uint64_t refed_ = 0;
  std::uint64_t no_picture_logged_ = 0;
  std::uint64_t tick_logged_ = 0;
  std::uint32_t logged_steps_ = 0;  // n
  bool nudged_ = false;
  bool remade_ = false;
  bool repeat_pending_ = false;
  bool key_wanted_ = false;
};

}  // namespace

void BackendThread(const LoopSetup& setup, const StartRequest& request, const CodecProfile& profile,
                   EventSender events, CommandReceiver commands) {
  CaptureLoop loop(setup, request, profile, std::move(events), std::move(commands));
  loop.Run();
}

}  // namespace velmora::helper::backend
