#include "screen-helper/src/backend/x11/nv12.h"

#include <gtest/gtest.h>

namespace velmora::helper::backend {
namespace {

// A BGRA picture of one colour per pixel position, with spare bytes at the end of each row.
std::vector<std::uint8_t> Numbered(std::uint32_t width, std::uint32_t height, std::size_t pitch) {
  std::vector<std::uint8_t> out(pitch * height, 0xEE);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = out.data() + y * pitch + x * 4;
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = 7;
      p[3] = 0;
    }
  }
  return out;
}

TEST(NV12Converter, NearestNeighbourTakesTheFirstOfEachBlock) {
  const auto source = Numbered(8, 6, 40);
  std::vector<std::uint8_t> target(4 * 3 * 4);
  std::vector<std::uint32_t> columns;
  ResampleBgra(source, 8, 6, 40, 4, 3, target, columns);
  for (std::uint32_t y = 0; y < 3; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      EXPECT_EQ(target[(y * 4 + x) * 4 + 0], 2 * x);
      EXPECT_EQ(target[(y * 4 + x) * 4 + 1], 2 * y);
    }
  }
  // Enlarging repeats pixels: 3 columns onto 4 take 0, 0, 1, 2.
  std::vector<std::uint8_t> wide(4 * 1 * 4);
  ResampleBgra(Numbered(3, 1, 12), 3, 1, 12, 4, 1, wide, columns);
  EXPECT_EQ(wide[0], 0);
  EXPECT_EQ(wide[4], 0);
  EXPECT_EQ(wide[8], 1);
  EXPECT_EQ(wide[12], 2);
}

TEST(NV12Converter, Bt601LimitedRange) {
  struct Case {
    std::uint8_t r, g, b;
    int y, u, v;
  };
  const Case cases[] = {
      {255, 255, 255, 235, 128, 128}, {0, 0, 0, 16, 128, 128},   {255, 0, 0, 82, 90, 240},
      {0, 255, 0, 145, 54, 34},       {0, 0, 255, 41, 240, 110},
  };
  NV12Converter converter;
  std::vector<std::uint8_t> out;
  for (const Case& c : cases) {
    // A source of the target size is used as it is, spare row bytes and all.
    std::vector<std::uint8_t> source(6 * 40, 0x55);
    for (int y = 0; y < 6; ++y) {
      for (int x = 0; x < 4; ++x) {
        std::uint8_t* p = source.data() + y * 40 + x * 4;
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = 0xFF;
      }
    }
    converter.Convert(source, 4, 6, 40, 4, 6, out);
    ASSERT_EQ(out.size(), 4U * 6 * 3 / 2);
    for (int i = 0; i < 24; ++i) EXPECT_NEAR(out[i], c.y, 1) << int(c.r) << "," << int(c.g);
    for (int i = 24; i < 36; i += 2) {
      EXPECT_NEAR(out[i], c.u, 2);
      EXPECT_NEAR(out[i + 1], c.v, 2);
    }
  }
  // A different source size is scaled to the target.
  converter.Convert(Numbered(16, 12, 64), 16, 12, 64, 8, 6, out);
  EXPECT_EQ(out.size(), 8U * 6 * 3 / 2);
}

}  // namespace
}  // namespace velmora::helper::backend
