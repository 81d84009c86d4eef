#include "screen-helper/src/backend/x11/annexb.h"

#include <algorithm>
#include <array>

namespace velmora::helper::backend {
namespace {

constexpr std::array<std::uint8_t, 4> kStartCode{0, 0, 0, 1};

// The offset of the next 00 00 01 at or after from, or data.size().
std::size_t FindStartCode(ByteView data, std::size_t from) {
  for (std::size_t i = from; i + 2 < data.size();) {
    if (data[i + 2] > 1) {
      i += 3;  // no start code can end at i + 2 nor begin before i + 3
    } else if (data[i + 2] == 1 && data[i + 1] == 0 && data[i] == 0) {
      return i;
    } else {
      ++i;
    }
  }
  return data.size();
}

void Append(Bytes& out, ByteView unit) {
  out.insert(out.end(), kStartCode.begin(), kStartCode.end());
  out.insert(out.end(), unit.begin(), unit.end());
}

}  // namespace

std::vector<ByteView> AnnexBSplitter::Split(ByteView data) {
  std::vector<ByteView> units;
  std::size_t code = FindStartCode(data, 0);
  while (code < data.size()) {
    const std::size_t begin = code + 3;
    const std::size_t next = FindStartCode(data, begin);
    std::size_t end = next;
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.push_back(data.subspan(begin, end - begin));
    code = next;
  }
  return units;
}

std::optional<Bytes> AnnexBSplitter::PrefixParameterSets(std::optional<Bytes>& sps,
                                                         std::optional<Bytes>& pps, ByteView data,
                                                         bool key) {
  const std::vector<ByteView> units = Split(data);
  for (ByteView unit : units) {
    if (NalType(unit) == kNalSps) sps = Bytes(unit.begin(), unit.end());
    if (NalType(unit) == kNalPps) pps = Bytes(unit.begin(), unit.end());
  }
  key = key || std::any_of(units.begin(), units.end(),
                           [](ByteView unit) { return NalType(unit) == kNalIdr; });
  if (!key) return Bytes(data.begin(), data.end());
  if (!sps || !pps) return std::nullopt;

  Bytes out;
  out.reserve(data.size() + sps->size() + pps->size() + 16);
  for (ByteView unit : units) {
    if (NalType(unit) == kNalAud) Append(out, unit);
  }
  Append(out, *sps);
  Append(out, *pps);
  for (ByteView unit : units) {
    const std::uint8_t type = NalType(unit);
    if (type != kNalAud && type != kNalSps && type != kNalPps) Append(out, unit);
  }
  return out;
}

}  // namespace velmora::helper::backend
