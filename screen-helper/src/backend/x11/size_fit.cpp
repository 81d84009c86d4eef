#include "screen-helper/src/backend/x11/size_fit.h"

#include <algorithm>
#include <cmath>

namespace velmora::helper::backend {
namespace {

std::uint32_t AtLeastTwo(std::uint32_t side) { return side < 3 ? 2 : side; }

// A scaled side, limited to the 32-bit range.
std::uint32_t ToSide(double value) {
  return static_cast<std::uint32_t>(std::clamp(value, 0.0, 4294967295.0));
}

std::uint64_t Macroblocks(std::uint32_t width, std::uint32_t height) {
  return ((std::uint64_t{width} + 15) / 16) * ((std::uint64_t{height} + 15) / 16);
}

}  // namespace

PictureSize SizeFit(std::uint32_t width, std::uint32_t height, std::uint32_t max_width,
                    std::uint32_t max_height, std::uint32_t budget) {
  width = AtLeastTwo(width);
  height = AtLeastTwo(height);
  max_width = AtLeastTwo(max_width);
  max_height = AtLeastTwo(max_height);

  if (width > max_width || height > max_height) {
    const double scale =
        std::min(static_cast<double>(max_width) / width, static_cast<double>(max_height) / height);
    width = AtLeastTwo(ToSide(std::trunc(width * scale)));
    height = AtLeastTwo(ToSide(std::trunc(height * scale)));
  }
  if (Macroblocks(width, height) > budget) {
    const double factor =
        std::sqrt(static_cast<double>(budget) * 256.0 / (static_cast<double>(width) * height));
    width = AtLeastTwo(ToSide(std::round(width * factor)));
    height = AtLeastTwo(ToSide(std::round(height * factor)));
  }
  // Rounding can leave the picture a few macroblocks over; shrink by one percent at a time.
  while (Macroblocks(width, height) > budget) {
    if (width <= 2 && height <= 2) {
      width = 2;
      height = 2;
      break;
    }
    width = AtLeastTwo(static_cast<std::uint32_t>(std::uint64_t{width} * 99 / 100));
    height = AtLeastTwo(static_cast<std::uint32_t>(std::uint64_t{height} * 99 / 100));
  }
  return {width & ~1U, height & ~1U};
}

}  // namespace velmora::helper::backend
