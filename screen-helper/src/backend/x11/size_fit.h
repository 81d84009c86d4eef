// The size of the encoded pictures: the captured output fitted into the viewer's largest size
// and into the codec's macroblock budget, keeping the aspect ratio, even on both sides.
#pragma once

#include <cstdint>

namespace velmora::helper::backend {

struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PictureSize&, const PictureSize&) = default;
};

// Both sides of the result are even and at least 2.
PictureSize SizeFit(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                    std::uint32_t max_height, std::uint32_t budget);

}  // namespace velmora::helper::backend
