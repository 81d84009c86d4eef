#include "screen-helper/src/backend/x11/h264_encoder.h"

#include <gtest/gtest.h>

#include "screen-helper/src/backend/x11/nv12.h"
#include "screen-helper/src/backend/x11/testing/decoder.h"

namespace velmora::helper::backend {
namespace {

// A moving picture: coloured bars that shift a little with every step.
std::vector<std::uint8_t> Bars(std::uint32_t width, std::uint32_t height, std::uint32_t step) {
  std::vector<std::uint8_t> bgra(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint8_t* p = bgra.data() + (std::size_t{y} * width + x) * 4;
      const std::uint32_t bar = ((x + step * 4) / 40) % 4;
      p[0] = bar == 0 ? 200 : 30;
      p[1] = bar == 1 ? 180 : static_cast<std::uint8_t>(y / 4);
      p[2] = bar == 2 ? 220 : 60;
      p[3] = 0xFF;
    }
  }
  std::vector<std::uint8_t> nv12;
  NV12Converter().Convert(bgra, width, height, std::size_t{width} * 4, width, height, nv12);
  return nv12;
}

TEST(H264Encoder, EachCodecDecodesToWhatWentIn) {
  struct Case {
    const char* codec;
    int profile;
    int level;
  };
  for (const Case c : {Case{"avc1.42E01F", 66, 31}, Case{"avc1.640028", 100, 40}}) {
    SCOPED_TRACE(c.codec);
    auto encoder = H264Encoder::Create(*FindCodecProfile(c.codec), 320, 240, 30, 2000);
    ASSERT_TRUE(encoder) << encoder.error().Message();
    testing::H264Decoder decoder;
    int decoded = 0;
    for (std::uint32_t i = 0; i < 12; ++i) {
      const auto picture = Bars(320, 240, i);
      auto frames = encoder->Encode(picture, i * 33'333, false);
      ASSERT_TRUE(frames) << frames.error().Message();
      // Zero latency: each picture's access unit leaves with it.
      ASSERT_EQ(frames->size(), 1U);
      const EncodedFrame& frame = frames->front();
      EXPECT_EQ(frame.timestamp, i * 33'333);
      EXPECT_EQ(frame.key, i == 0);
      if (i == 0) {
        // The parameter sets lead the first key picture.
        const auto units = AnnexBSplitter::Split(frame.data);
        ASSERT_GE(units.size(), 3U);
        EXPECT_EQ(NalType(units[0]), kNalSps);
        EXPECT_EQ(NalType(units[1]), kNalPps);
        EXPECT_EQ(units[0][1], c.profile);
        EXPECT_EQ(units[0][3], c.level);
      }
      auto pictures = decoder.Decode(frame.data);
      ASSERT_TRUE(pictures);
      for (const auto& seen : *pictures) {
        ++decoded;
        EXPECT_EQ(seen.width, 320);
        EXPECT_EQ(seen.profile, c.profile);
        EXPECT_EQ(seen.level, c.level);
        EXPECT_GT(testing::LumaPsnr(seen.y, std::span(picture).first(320 * 240)), 35.0);
      }
    }
    EXPECT_EQ(decoded, 12);
  }
}

TEST(H264Encoder, ADecoderCanStartAtAnyKeyPicture) {
  auto encoder = H264Encoder::Create(*FindCodecProfile("avc1.640028"), 256, 144, 10, 1000);
  ASSERT_TRUE(encoder);
  testing::H264Decoder late;
  int decoded = 0;
  for (std::uint32_t i = 0; i < 30; ++i) {
    // A forced key picture, and the one two seconds (20 pictures) after it.
    auto frames = encoder->Encode(Bars(256, 144, i), i * 100'000, i == 7);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1U);
    EXPECT_EQ(frames->front().key, i == 0 || i == 7 || i == 27) << i;
    if (i < 7) continue;
    // The late decoder never saw the stream's start.
    auto pictures = late.Decode(frames->front().data);
    ASSERT_TRUE(pictures);
    decoded += static_cast<int>(pictures->size());
  }
  EXPECT_EQ(decoded, 23);
}

TEST(H264Encoder, RefusesAPictureOfTheWrongSizeAndGoesOn) {
  auto encoder = H264Encoder::Create(*FindCodecProfile("avc1.42E01F"), 64, 32, 0, 4294967);
  ASSERT_TRUE(encoder);
  auto picture = Bars(64, 32, 0);
  picture.pop_back();
  auto refused = encoder->Encode(picture, 0, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "picture of 3071 bytes, not 3072");
  encoder->SetBitrate(100);
  auto frames = encoder->Encode(Bars(64, 32, 1), 1, false);
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 1U);
  EXPECT_TRUE(frames->front().key);
}

// Noise costs every bit the rate allows.
std::vector<std::uint8_t> Noise(std::uint32_t width, std::uint32_t height, std::uint32_t seed) {
  std::vector<std::uint8_t> nv12(std::size_t{width} * height * 3 / 2);
  std::uint32_t state = seed * 2654435761U + 1;
  for (auto& byte : nv12) {
    state = state * 1664525U + 1013904223U;
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return nv12;
}

TEST(H264Encoder, BitRateChangesReachTheStream) {
  auto encoder = H264Encoder::Create(*FindCodecProfile("avc1.42E01F"), 320, 240, 30, 3000);
  ASSERT_TRUE(encoder);
  auto bytes_for = [&](std::uint32_t from) {
    std::size_t total = 0;
    for (std::uint32_t i = from; i < from + 30; ++i) {
      auto frames = encoder->Encode(Noise(320, 240, i), i * 33'333, false);
      for (const auto& frame : *frames) total += frame.data.size();
    }
    return total;
  };
  const std::size_t high = bytes_for(0);
  encoder->SetBitrate(150);
  bytes_for(30);  // the rate control settles
  const std::size_t low = bytes_for(60);
  EXPECT_LT(low * 3, high) << low << " " << high;
}

TEST(EncoderOutput, ChecksTheStreamAgainstTheCodecAskedFor) {
  EncoderOutput output(*FindCodecProfile("avc1.42E01F"));
  // Non-key output before any SPS passes unchecked; an empty unit is no frame.
  auto plain = output.Take(Bytes{0, 0, 1, 0x41, 1}, 5);
  ASSERT_TRUE(plain);
  EXPECT_FALSE((*plain)->key);
  EXPECT_FALSE(*output.Take({}, 5));
  auto early = output.Take(Bytes{0, 0, 1, 0x65, 1}, 6);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "a key frame came before any SPS and PPS");
  auto wrong = output.Take(Bytes{0, 0, 1, 0x67, 100, 0, 40, 0, 0, 1, 0x68, 1, 0, 0, 1, 0x65, 1}, 7);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "the encoder made Some(\"avc1.640028\"), not avc1.42E01F");
}

}  // namespace
}  // namespace velmora::helper::backend
