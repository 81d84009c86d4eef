#include "screen-helper/src/backend/x11/annexb.h"

#include <gtest/gtest.h>

#include "screen-helper/src/backend/x11/codec_profile.h"

namespace velmora::helper::backend {
namespace {

std::vector<Bytes> Units(const Bytes& data) {
  std::vector<Bytes> out;
  for (ByteView unit : AnnexBSplitter::Split(data)) out.emplace_back(unit.begin(), unit.end());
  return out;
}

TEST(AnnexBSplitter, SplitsAtEveryStartCode) {
  // A four-byte start code's leading zero belongs to no unit.
  const Bytes data{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5};
  EXPECT_EQ(Units(data), (std::vector<Bytes>{{0x67, 1, 2}, {0x68, 3}, {0x65, 4, 5}}));
  // Leading bytes, trailing zeros and empty units are dropped; no start code gives no unit.
  EXPECT_EQ(Units({9, 9, 0, 0, 1, 0x41, 7, 0, 0, 0, 0, 1, 0, 0, 1, 0x41, 0, 0}),
            (std::vector<Bytes>{{0x41, 7}, {0x41}}));
  EXPECT_TRUE(Units({0x65, 1, 2, 0, 0, 2}).empty());
  EXPECT_TRUE(Units({}).empty());
  EXPECT_TRUE(Units({0, 0, 1}).empty());
}

TEST(AnnexBSplitter, KeyPicturesLeadWithTheLatestParameterSets) {
  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  // A key picture before any parameter set cannot be decoded by anyone.
  EXPECT_FALSE(AnnexBSplitter::PrefixParameterSets(sps, pps, Bytes{0, 0, 1, 0x65, 1}, false));

  // Parameter sets of a non-key picture are kept, the picture passes as it is.
  const Bytes non_key{0, 0, 1, 0x67, 0x42, 0, 0x1F, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x41, 9};
  EXPECT_EQ(AnnexBSplitter::PrefixParameterSets(sps, pps, non_key, false), non_key);
  EXPECT_EQ(sps, (Bytes{0x67, 0x42, 0, 0x1F}));
  EXPECT_EQ(pps, (Bytes{0x68, 0xCE}));

  // A bare IDR gets delimiter, SPS, PPS, slices, each behind a four-byte start code.
  const Bytes idr{0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 1, 2, 0, 0, 1, 0x65, 3};
  EXPECT_EQ(AnnexBSplitter::PrefixParameterSets(sps, pps, idr, false),
            (Bytes{0, 0,    0,    1, 0x09, 0xF0, 0, 0,    0, 1, 0x67, 0x42, 0, 0x1F, 0,    0, 0,
                   1, 0x68, 0xCE, 0, 0,    0,    1, 0x65, 1, 2, 0,    0,    0, 1,    0x65, 3}));

  // A key picture with its own sets carries exactly those, once, after its delimiter.
  const Bytes own{0,    0, 1, 0x67, 0x64, 0,    0x28, 0, 0, 1,    0x09,
                  0x10, 0, 0, 1,    0x68, 0xEE, 0,    0, 1, 0x65, 7};
  EXPECT_EQ(AnnexBSplitter::PrefixParameterSets(sps, pps, own, false),
            (Bytes{0,    0, 0, 1, 0x09, 0x10, 0,    0, 0, 1, 0x67, 0x64, 0,
                   0x28, 0, 0, 0, 1,    0x68, 0xEE, 0, 0, 0, 1,    0x65, 7}));

  // key = true without an IDR slice is rebuilt too.
  const auto forced = AnnexBSplitter::PrefixParameterSets(sps, pps, Bytes{0, 0, 1, 0x41, 5}, true);
  ASSERT_TRUE(forced);
  EXPECT_EQ(Units(*forced).size(), 3U);
}

TEST(CodecProfile, NamesTheCodecAnSpsCarries) {
  EXPECT_EQ(FindCodecProfile("avc1.42E01F")->macroblock_budget, 3600U);
  EXPECT_EQ(FindCodecProfile("avc1.640028")->macroblock_budget, 8160U);
  EXPECT_EQ(FindCodecProfile("avc1.42e01f"), nullptr);
  EXPECT_EQ(FindCodecProfile("vp8"), nullptr);

  const CodecProfile& baseline = *FindCodecProfile("avc1.42E01F");
  const CodecProfile& high = *FindCodecProfile("avc1.640028");
  const Bytes high_sps{0x67, 100, 0xFF, 40, 1};
  EXPECT_EQ(CheckSpsCodec(high_sps, high), "");
  EXPECT_EQ(CheckSpsCodec(high_sps, baseline),
            "the encoder made Some(\"avc1.640028\"), not avc1.42E01F");
  EXPECT_EQ(CheckSpsCodec(Bytes{0x67, 77, 0, 31}, baseline),
            "the encoder made None, not avc1.42E01F");
  EXPECT_EQ(CheckSpsCodec(Bytes{0x67, 66, 0xE0, 31}, baseline), "");
  EXPECT_EQ(CheckSpsCodec(Bytes{0x67, 66, 0}, baseline), "the encoder made None, not avc1.42E01F");
  EXPECT_EQ(CheckSpsCodec(Bytes{0x68, 66, 0, 31}, baseline),
            "the encoder made None, not avc1.42E01F");
}

}  // namespace
}  // namespace velmora::helper::backend
