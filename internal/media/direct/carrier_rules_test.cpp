#include "internal/media/direct/carrier_rules.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "internal/screenproto/frame.h"

namespace velmora::media::direct {
namespace {

std::vector<std::uint8_t> message(std::uint32_t length_field, std::size_t size) {
  std::vector<std::uint8_t> out(size, 0x5A);
  const std::uint8_t head[5] = {0x10, static_cast<std::uint8_t>(length_field >> 24),
                                static_cast<std::uint8_t>(length_field >> 16),
                                static_cast<std::uint8_t>(length_field >> 8),
                                static_cast<std::uint8_t>(length_field)};
  for (std::size_t i = 0; i < std::min<std::size_t>(5, size); ++i) out[i] = head[i];
  return out;
}

TEST(OneFrame, WholeFramesOnly) {
  struct Case {
    std::vector<std::uint8_t> message;
    std::optional<std::string> word;  // none: the message is the frame
  };
  for (const Case& c : std::vector<Case>{
           {message(0, 5), std::nullopt},  // empty payload
           {message(3, 8), std::nullopt},
           {message(32763, 32768), std::nullopt},  // the largest frame
           {{}, "bad_length"},                     // a text message
           {message(0, 4), "bad_length"},
           {message(3, 7), "bad_length"},  // part of a frame
           {message(3, 9), "bad_length"},  // a frame and more
           {message(32764, 32769), "oversize"},
           {message(32764, 5), "oversize"},  // whatever the message's size
           {message(0xFFFFFFFF, 5), "oversize"},
       }) {
    const auto frame = OneFrame(c.message);
    if (!c.word) {
      ASSERT_TRUE(frame) << frame.error().Message();
      EXPECT_EQ(*frame, c.message);
      continue;
    }
    ASSERT_FALSE(frame) << "size " << c.message.size();
    EXPECT_EQ(screenproto::WordOf(frame.error()), c.word) << frame.error().Message();
  }
}

TEST(Congested, AboveFourMebibytes) {
  EXPECT_FALSE(Congested(0));
  EXPECT_FALSE(Congested(4194304));
  EXPECT_TRUE(Congested(4194305));
}

}  // namespace
}  // namespace velmora::media::direct
