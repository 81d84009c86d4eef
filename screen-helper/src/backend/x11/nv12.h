// BGRA desktop pictures to the encoder's NV12 pictures: resampled by nearest neighbour when the
// sizes differ, then converted by BT.601 with limited range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace velmora::helper::backend {

// One converter per capture loop; it keeps its resampling buffers between pictures.
class NV12Converter {
 public:
  // source holds source_height rows of pitch bytes, each beginning with source_width BGRA
  // pixels; width and height are even and at least 2. Gives width x height x 3 / 2 bytes: the
  // luma plane, then the interleaved chroma plane, in out (whose storage is reused).
  void Convert(std::span<const std::uint8_t> source, std::uint32_t source_width,
               std::uint32_t source_height, std::size_t pitch, std::uint32_t width,
               std::uint32_t height, std::vector<std::uint8_t>& out);

 private:
  std::vector<std::uint8_t> resampled_;
  std::vector<std::uint32_t> source_columns_;
};

// Nearest neighbour: the target pixel (x, y) is the source pixel (x * source_width / width,
// y * source_height / height). The target is packed, width x 4 bytes a row.
void ResampleBgra(std::span<const std::uint8_t> source, std::uint32_t source_width,
                  std::uint32_t source_height, std::size_t pitch, std::uint32_t width,
                  std::uint32_t height, std::span<std::uint8_t> target,
                  std::vector<std::uint32_t>& columns);

}  // namespace velmora::helper::backend
