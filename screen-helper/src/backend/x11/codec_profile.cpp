#include "screen-helper/src/backend/x11/codec_profile.h"

#include <fmt/format.h>

namespace velmora::helper::backend {

const CodecProfile* FindCodecProfile(std::string_view codec) {
  for (const CodecProfile& row : kCodecProfiles) {
    if (row.codec == codec) return &row;
  }
  return nullptr;
}

const CodecProfile* ProfileOfSps(std::span<const std::uint8_t> sps) {
  if (sps.size() < 4 || (sps[0] & 0x1F) != 7) return nullptr;
  // The constraint byte (1) between profile and level says nothing the check needs.
  for (const CodecProfile& row : kCodecProfiles) {
    if (sps[1] == row.profile_idc && sps[3] == row.level_idc) return &row;
  }
  return nullptr;
}

std::string CheckSpsCodec(std::span<const std::uint8_t> sps, const CodecProfile& wanted) {
  const CodecProfile* found = ProfileOfSps(sps);
  if (found != nullptr && found->codec == wanted.codec) return {};
  const std::string found_text =
      found == nullptr ? std::string("None") : fmt::format("Some(\"{}\")", found->codec);
  return fmt::format("the encoder made {}, not {}", found_text, wanted.codec);
}

}  // namespace velmora::helper::backend
