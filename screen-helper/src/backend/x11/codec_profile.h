// The two H.264 codecs the screen helper offers, and how to tell which one a stream really is.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora::helper::backend {

struct CodecProfile {
  std::string_view codec;           // the viewer's codec name, compared byte for byte
  std::uint32_t macroblock_budget;  // the largest picture, in 16 x 16 macroblocks
  std::uint8_t profile_idc;
  std::uint8_t level_idc;
};

inline constexpr std::array<CodecProfile, 2> kCodecProfiles{{
    {"avc1.42E01F", 3600, 66, 31},   // Baseline, level 3.1
    {"avc1.640028", 8160, 100, 40},  // High, level 4.0
}};

// The row of the exact codec name, or null.
const CodecProfile* FindCodecProfile(std::string_view codec);

// The row whose profile_idc and level_idc an SPS unit (start code excluded) carries, or null.
const CodecProfile* ProfileOfSps(std::span<const std::uint8_t> sps);

// Empty when the SPS is of the wanted row; else the text that says what the encoder made instead:
// "the encoder made None, not avc1.42E01F".
std::string CheckSpsCodec(std::span<const std::uint8_t> sps, const CodecProfile& wanted);

}  // namespace velmora::helper::backend
