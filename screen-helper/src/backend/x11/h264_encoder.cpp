#include "screen-helper/src/backend/x11/h264_encoder.h"

#include <algorithm>
#include <limits>

namespace velmora::helper::backend {

std::uint32_t BitsPerSecond(std::uint32_t kbps) {
  const std::uint64_t bits = std::uint64_t{kbps} * 1000;
  return static_cast<std::uint32_t>(
      std::min<std::uint64_t>(bits, std::numeric_limits<std::uint32_t>::max()));
}

base::Result<std::optional<EncodedFrame>> EncoderOutput::Take(ByteView access_unit,
                                                              std::uint64_t timestamp) {
  if (access_unit.empty()) return std::nullopt;
  const std::vector<ByteView> units = AnnexBSplitter::Split(access_unit);
  const bool key = std::any_of(units.begin(), units.end(),
                               [](ByteView unit) { return NalType(unit) == kNalIdr; });
  std::optional<Bytes> data = AnnexBSplitter::PrefixParameterSets(sps_, pps_, access_unit, key);
  if (!data) return base::Fail("a key frame came before any SPS and PPS");
  if (sps_) {
    if (std::string wrong = CheckSpsCodec(*sps_, *profile_); !wrong.empty()) {
      return base::Fail(base::Error(std::move(wrong)));
    }
  }
  return EncodedFrame{std::move(*data), timestamp, key};
}

}  // namespace velmora::helper::backend
