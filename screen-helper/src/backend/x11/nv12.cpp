#include "screen-helper/src/backend/x11/nv12.h"

#include <libyuv/convert_from_argb.h>

#include <cstring>
#include <stdexcept>

namespace velmora::helper::backend {

void ResampleBgra(std::span<const std::uint8_t> source, std::uint32_t source_width,
                  std::uint32_t source_height, std::size_t pitch, std::uint32_t width,
                  std::uint32_t height, std::span<std::uint8_t> target,
                  std::vector<std::uint32_t>& columns) {
  columns.resize(width);
  for (std::uint32_t x = 0; x < width; ++x) {
    columns[x] = static_cast<std::uint32_t>(std::uint64_t{x} * source_width / width);
  }
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint64_t source_row = std::uint64_t{y} * source_height / height;
    const std::uint8_t* from = source.data() + source_row * pitch;
    std::uint8_t* to = target.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      std::memcpy(to + std::size_t{x} * 4, from + std::size_t{columns[x]} * 4, 4);
    }
  }
}

void NV12Converter::Convert(std::span<const std::uint8_t> source, std::uint32_t source_width,
                            std::uint32_t source_height, std::size_t pitch, std::uint32_t width,
                            std::uint32_t height, std::vector<std::uint8_t>& out) {
  const std::uint8_t* pixels = source.data();
  std::size_t stride = pitch;
  if (source_width != width || source_height != height) {
    resampled_.resize(std::size_t{width} * height * 4);
    ResampleBgra(source, source_width, source_height, pitch, width, height, resampled_,
                 source_columns_);
    pixels = resampled_.data();
    stride = std::size_t{width} * 4;
  }
  const std::size_t luma = std::size_t{width} * height;
  out.resize(luma + luma / 2);
  // libyuv's "ARGB" is B, G, R, A in memory, and its plain (not J) variants are BT.601 with
  // limited range, chroma from the mean of each 2 x 2 block.
  const int failed = libyuv::ARGBToNV12(
      pixels, static_cast<int>(stride), out.data(), static_cast<int>(width), out.data() + luma,
      static_cast<int>(width), static_cast<int>(width), static_cast<int>(height));
  if (failed != 0) throw std::logic_error("the colour converter refused a BGRA picture");
}

}  // namespace velmora::helper::backend
