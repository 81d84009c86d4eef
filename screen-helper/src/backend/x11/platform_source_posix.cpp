// velmora-screen's capture on Linux: the X display the launcher started it on (DISPLAY).
#include <cstdlib>
#include <string>

#include "screen-helper/src/backend/platform_source.h"
#include "screen-helper/src/backend/x11/x11_source.h"

namespace velmora::helper::backend {

std::unique_ptr<const CaptureSource> MakePlatformSource(const PlatformSetup& setup) {
  const char* from_environment = std::getenv("DISPLAY");
  const std::string display =
      from_environment != nullptr && *from_environment != '\0' ? from_environment : ":0";
  LoopSetup loop{
      .screen = {display},
      .tuning = {},
      .choice = setup.choice,
      .log = &setup.log,
      .clock = [] { return std::chrono::steady_clock::now(); },
      .desktop = nullptr,
  };
  return std::make_unique<X11Source>(std::move(loop), desktop::MakeDesktopPlatform(display));
}

}  // namespace velmora::helper::backend
