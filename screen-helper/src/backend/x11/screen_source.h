// Where the console's screen is: on Linux the X display the helper serves (":0").
#pragma once

#include <string>

namespace velmora::helper::backend {

struct ScreenSource {
  std::string display;
};

}  // namespace velmora::helper::backend
