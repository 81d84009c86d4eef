// velmora-screen's capture on Linux: the X display the launcher started it on (DISPLAY).
#include <cstdlib>

#include "screen-helper/src/backend/platform_source.h"
#include "screen-helper/src/backend/x11/x11_source.h"

namespace velmora::helper::backend {

std::unique_ptr<const CaptureSource> MakePlatformSource(const PlatformSetup& setup) {
  const char* display = std::getenv("DISPLAY");
  LoopSetup loop{
      .screen = {display != nullptr && *display != '\0' ? display : ":0"},
      .tuning = {},
      .choice = setup.choice,
      .log = &setup.log,
      .clock = [] { return std::chrono::steady_clock::now(); },
      .watch = nullptr,
  };
  return std::make_unique<X11Source>(std::move(loop));
}

}  // namespace velmora::helper::backend
