// The capture thread's body: start the capture and the encoder, then a paced loop that takes a
// picture, converts and encodes it and sends the frames, carrying out the session's commands
// between pictures. It keeps the capture alive through access losses and renews it when the
// secure desktop stops delivering.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "internal/base/error.h"
#include "screen-helper/src/backend/backend.h"
#include "screen-helper/src/backend/x11/codec_profile.h"
#include "screen-helper/src/backend/x11/h264_encoder.h"
#include "screen-helper/src/backend/x11/screen_source.h"
#include "screen-helper/src/common/desktop_choice.h"
#include "screen-helper/src/common/diagnostics.h"
#include "screen-helper/src/desktop/input_desktop.h"

namespace velmora::helper::backend {

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// Everything one run takes besides the request. The log, the clock and the desktop platform
// outlive the run; the platform is used from the capture thread only.
struct LoopSetup {
  ScreenSource screen;
  EncoderTuning tuning;
  std::optional<DesktopChoice> choice;
  DiagnosticLog* log = nullptr;
  SteadyClock clock;  // monotonic; tests may hold time still
  // Where the input desktop is told; none: the thread stays where it is and logs no desktop.
  desktop::DesktopPlatform* desktop = nullptr;
};

// Runs on the capture thread until stop, a closed command queue or a failure (reported first).
void BackendThread(const LoopSetup& setup, const StartRequest& request, const CodecProfile& profile,
                   EventSender events, CommandReceiver commands);

// 1 / max(fps, 1) seconds, to the nearest nanosecond.
std::chrono::nanoseconds PictureInterval(std::uint32_t fps);
// The display scale in percent from the system's dots per inch, 100 to 400.
std::uint32_t DevicePixelRatio(std::uint32_t dpi);

}  // namespace velmora::helper::backend
