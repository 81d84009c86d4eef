// H.264 Annex B byte streams: cutting them into NAL units, and putting the latest parameter sets
// in front of every key picture so that a viewer can start decoding at any of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velmora::helper::backend {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline constexpr std::uint8_t kNalIdr = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;
inline constexpr std::uint8_t kNalAud = 9;

inline std::uint8_t NalType(ByteView unit) { return unit.empty() ? 0 : unit[0] & 0x1F; }

class AnnexBSplitter {
 public:
  // The NAL units of data, in order, as views into it: start codes and trailing zero bytes
  // left out, empty units dropped, bytes before the first start code ignored.
  static std::vector<ByteView> Split(ByteView data);

  // Records every SPS and PPS of data in the slots (the last of each wins) and gives the bytes to
  // send: a sample that is no key picture unchanged; a key picture (key, or an IDR slice inside)
  // rebuilt as its delimiters, the stored SPS, the stored PPS and its other units, each behind a
  // four-byte start code. None for a key picture while either slot is still empty.
  static std::optional<Bytes> PrefixParameterSets(std::optional<Bytes>& sps,
                                                  std::optional<Bytes>& pps, ByteView data,
                                                  bool key);
};

}  // namespace velmora::helper::backend
