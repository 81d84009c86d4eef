#include "screen-helper/src/backend/x11/size_fit.h"

#include <gtest/gtest.h>

namespace velmora::helper::backend {
namespace {

TEST(SizeFit, FitsIntoTheViewerAndTheBudget) {
  struct Case {
    std::uint32_t width, height, max_width, max_height, budget;
    PictureSize want;
  };
  const Case cases[] = {
      {1920, 1080, 1920, 1080, 8160, {1920, 1080}},
      {1920, 1080, 1920, 1080, 3600, {1280, 720}},
      {2560, 1600, 1920, 1080, 8160, {1728, 1080}},
      {3440, 1440, 1920, 1080, 8160, {1920, 802}},  // 803 lines, cut to even
      {1280, 1024, 1920, 1080, 3600, {1050, 840}},  // rounding, then 1 % steps
      {1366, 768, 1920, 1080, 3600, {1280, 720}},
      {1, 1, 1920, 1080, 3600, {2, 2}},
      {640, 480, 1, 1, 3600, {2, 2}},  // a maximum below 3 counts as 2
      {0, 0, 0, 0, 0, {2, 2}},         // no budget at all still gives a picture
      {4096, 2, 1920, 1080, 8160, {1920, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SizeFit(c.width, c.height, c.max_width, c.max_height, c.budget), c.want)
        << c.width << "x" << c.height << " into " << c.max_width << "x" << c.max_height << " / "
        << c.budget;
  }
}

TEST(SizeFit, AlwaysEvenAndWithinTheBudget) {
  for (std::uint32_t width = 2; width < 4000; width += 97) {
    for (std::uint32_t height = 2; height < 2500; height += 89) {
      for (std::uint32_t budget : {3600U, 8160U}) {
        const PictureSize fit = SizeFit(width, height, 1920, 1080, budget);
        ASSERT_EQ(fit.width % 2, 0U);
        ASSERT_EQ(fit.height % 2, 0U);
        ASSERT_LE(fit.width, 1920U);
        ASSERT_LE(fit.height, 1080U);
        ASSERT_LE(((fit.width + 15) / 16) * ((fit.height + 15) / 16), budget);
      }
    }
  }
}

}  // namespace
}  // namespace velmora::helper::backend
