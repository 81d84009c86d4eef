#include "screen-helper/src/backend/scripted/scripted_source.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "screen-helper/src/common/overloaded.h"
#include "screen-helper/src/desktop/input_desktop.h"

namespace velmora::helper::backend {
namespace {

using SteadyClock = std::chrono::steady_clock;

template <typename T>
base::Result<T> ParseNumber(std::string_view key, std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return base::Fail("script: {} is not a number: {}", key, text);
  }
  return value;
}

std::vector<uint8_t> MakePicture(std::size_t size, bool key, uint64_t serial) {
  std::vector<uint8_t> data(std::max<std::size_t>(size, 5), 0);
  data[3] = 1;
  data[4] = key ? 0x65 : 0x41;  // an IDR slice or a non-IDR slice
  for (std::size_t i = 5; i < data.size(); ++i) data[i] = static_cast<uint8_t>(serial + i);
  return data;
}

}  // namespace

base::Result<Script> ParseScript(std::string_view text) {
  Script script;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const std::size_t equals = item.find('=');
    if (equals == std::string_view::npos) return base::Fail("script: no value in {}", item);
    const std::string_view key = item.substr(0, equals);
    const std::string_view value = item.substr(equals + 1);
    if (key == "start_failure") {
      if (value == "no_capture") {
        script.start_failure = HelperErrorCode::kNoCapture;
      } else if (value == "no_encoder") {
        script.start_failure = HelperErrorCode::kNoEncoder;
      } else if (value == "failed") {
        script.start_failure = HelperErrorCode::kFailed;
      } else {
        return base::Fail("script: unknown error word {}", value);
      }
      continue;
    }
    if (key == "picture_bytes") {
      auto bytes = ParseNumber<std::size_t>(key, value);
      if (!bytes) return std::unexpected(bytes.error());
      script.picture_bytes = *bytes;
      continue;
    }
    if (key == "watch_desktop") {
      if (value != "0" && value != "1") return base::Fail("script: watch_desktop is 0 or 1");
      script.watch_desktop = value == "1";
      continue;
    }
    if (key == "fail_after") {
      auto count = ParseNumber<uint64_t>(key, value);
      if (!count) return std::unexpected(count.error());
      script.fail_after = *count;
      continue;
    }
    uint32_t* field = key == "width"    ? &script.width
                      : key == "height" ? &script.height
                      : key == "dpr"    ? &script.dpr
                                        : nullptr;
    if (field == nullptr) return base::Fail("script: unknown key {}", key);
    auto number = ParseNumber<uint32_t>(key, value);
    if (!number) return std::unexpected(number.error());
    *field = *number;
  }
  return script;
}

bool ScriptedSource::Supports(std::string_view codec) const {
  return codec == "avc1.42E01F" || codec == "avc1.640028";
}

void ScriptedSource::Run(const StartRequest& request, EventSender events,
                         CommandReceiver commands) const {
  log_.Event("screen.helper.scripted_start", {{"codec", request.codec},
                                              {"max_width", request.max_width},
                                              {"max_height", request.max_height},
                                              {"fps", request.fps},
                                              {"bitrate_kbps", request.bitrate_kbps}});
  if (script_.watch_desktop) {
    auto platform = desktop::MakeDesktopPlatform();
    desktop::CaptureDesktop bound;
    auto watched = desktop::InputDesktopWatch(bound, choice_, log_, *platform);
    if (watched) {
      log_.Event("screen.helper.desktop", {{"name", bound.name}, {"owner", bound.owner}});
    } else {
      log_.Failure("screen.helper.desktop_failed", watched.error());
    }
  }
  if (script_.start_failure) {
    events.Send(event::Started{std::unexpected(*script_.start_failure)});
    return;
  }
  StreamFacts facts{
      .codec = request.codec,
      .width =
          script_.width != 0 ? script_.width : std::clamp<uint32_t>(request.max_width, 1, 1280),
      .height =
          script_.height != 0 ? script_.height : std::clamp<uint32_t>(request.max_height, 1, 720),
      .dpr = script_.dpr,
  };
  events.Send(event::Started{std::move(facts)});

  const auto origin = SteadyClock::now();
  const auto interval = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::seconds(1)) /
                        std::max<uint32_t>(request.fps, 1);
  auto due = origin;
  bool paused = false;
  bool key_wanted = true;
  uint64_t pictures = 0;
  for (;;) {
    const auto now = SteadyClock::now();
    if (!paused && now >= due) {
      if (script_.fail_after != 0 && pictures >= script_.fail_after) {
        log_.Failure("screen.helper.capture_failed", "the script ends the capture");
        events.Send(event::Failed{HelperErrorCode::kFailed});
        return;
      }
      const auto timestamp =
          std::chrono::duration_cast<std::chrono::microseconds>(now - origin).count();
      const PictureSent sent = SendPicture(
          events, event::Picture{static_cast<uint64_t>(timestamp), key_wanted,
                                 MakePicture(script_.picture_bytes, key_wanted, pictures)});
      key_wanted = sent == PictureSent::kDropped;
      ++pictures;
      due = std::max(due + interval, now);
    }
    // While paused nothing is due; a command wakes the loop.
    const auto wait_until = paused ? now + std::chrono::seconds(1) : due;
    auto taken = commands.ReceiveUntil(wait_until);
    if (!taken) {
      if (taken.error() == QueueEmpty::kClosed) break;
      continue;
    }
    bool stop = false;
    std::visit(Overloaded{
                   [&](const command::Pause&) {
                     paused = true;
                     log_.Event("screen.helper.scripted command=pause");
                   },
                   [&](const command::Resume&) {
                     paused = false;
                     key_wanted = true;
                     log_.Event("screen.helper.scripted command=resume");
                   },
                   [&](const command::Keyframe&) {
                     key_wanted = true;
                     log_.Event("screen.helper.scripted command=keyframe");
                   },
                   [&](const command::Bitrate& bitrate) {
                     log_.Event("screen.helper.scripted command=bitrate", {{"kbps", bitrate.kbps}});
                   },
                   [&](const command::Pointer& pointer) {
                     log_.Event("screen.helper.scripted command=pointer",
                                {{"x", pointer.x},
                                 {"y", pointer.y},
                                 {"buttons", static_cast<unsigned>(pointer.buttons)},
                                 {"wheel", pointer.wheel}});
                   },
                   [&](const command::Key& key) {
                     log_.Event("screen.helper.scripted command=key",
                                {{"keysym", key.keysym}, {"down", key.down}});
                   },
                   [&](const command::Stop&) { stop = true; },
               },
               *taken);
    if (stop) break;
  }
  log_.Event("screen.helper.scripted_end", {{"pictures", pictures}});
}

}  // namespace velmora::helper::backend
