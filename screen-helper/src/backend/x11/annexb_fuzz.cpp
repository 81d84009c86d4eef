// The Annex B splitter, the parameter-set prefixing and the SPS profile check on arbitrary
// encoder output. Besides sanitizer cleanliness: each agrees with a plain reference written from
// the rules (a byte-by-byte scan for 00 00 01; the profile and level bytes of the SPS).
//
// Input: byte 0 holds the key flag (bit 0), the codec row (bit 1) and whether the parameter-set
// slots start filled (bit 2); the rest is one output sample.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "screen-helper/src/backend/x11/annexb.h"
#include "screen-helper/src/backend/x11/codec_profile.h"

namespace {

using namespace velmora::helper::backend;

[[noreturn]] void Differ(const char* what) {
  std::fprintf(stderr, "differs from the reference: %s\n", what);
  std::abort();
}

std::vector<Bytes> ReferenceSplit(ByteView data) {
  std::vector<std::size_t> codes;
  for (std::size_t i = 0; i + 2 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      codes.push_back(i);
      i += 2;
    }
  }
  std::vector<Bytes> units;
  for (std::size_t k = 0; k < codes.size(); ++k) {
    const std::size_t begin = codes[k] + 3;
    std::size_t end = k + 1 < codes.size() ? codes[k + 1] : data.size();
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.emplace_back(data.begin() + begin, data.begin() + end);
  }
  return units;
}

std::uint8_t TypeOf(const Bytes& unit) { return unit[0] & 0x1F; }

std::optional<Bytes> ReferencePrefix(std::optional<Bytes>& sps, std::optional<Bytes>& pps,
                                     ByteView data, bool key) {
  const std::vector<Bytes> units = ReferenceSplit(data);
  for (const Bytes& unit : units) {
    if (TypeOf(unit) == 7) sps = unit;
    if (TypeOf(unit) == 8) pps = unit;
    if (TypeOf(unit) == 5) key = true;
  }
  if (!key) return Bytes(data.begin(), data.end());
  if (!sps || !pps) return std::nullopt;
  std::vector<Bytes> order;
  for (const Bytes& unit : units) {
    if (TypeOf(unit) == 9) order.push_back(unit);
  }
  order.push_back(*sps);
  order.push_back(*pps);
  for (const Bytes& unit : units) {
    if (TypeOf(unit) != 9 && TypeOf(unit) != 7 && TypeOf(unit) != 8) order.push_back(unit);
  }
  Bytes out;
  for (const Bytes& unit : order) {
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), unit.begin(), unit.end());
  }
  return out;
}

std::string ReferenceCheck(const Bytes& sps, const CodecProfile& wanted) {
  std::string found = "None";
  if (sps.size() >= 4 && TypeOf(sps) == 7) {
    if (sps[1] == 66 && sps[3] == 31) found = "Some(\"avc1.42E01F\")";
    if (sps[1] == 100 && sps[3] == 40) found = "Some(\"avc1.640028\")";
  }
  if (found == "Some(\"" + std::string(wanted.codec) + "\")") return "";
  return "the encoder made " + found + ", not " + std::string(wanted.codec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool key = (data[0] & 1) != 0;
  const CodecProfile& wanted = kCodecProfiles[(data[0] >> 1) & 1];
  const bool filled = (data[0] & 4) != 0;
  const ByteView sample(data + 1, size - 1);

  std::vector<Bytes> units;
  for (ByteView unit : AnnexBSplitter::Split(sample)) units.emplace_back(unit.begin(), unit.end());
  if (units != ReferenceSplit(sample)) Differ("Split");

  std::optional<Bytes> sps;
  std::optional<Bytes> pps;
  if (filled) {
    sps = Bytes{0x67, wanted.profile_idc, 0, wanted.level_idc};
    pps = Bytes{0x68, 0xCE};
  }
  std::optional<Bytes> want_sps = sps;
  std::optional<Bytes> want_pps = pps;
  // Twice, so the second sample meets the slots the first one left.
  for (int round = 0; round < 2; ++round) {
    const auto got = AnnexBSplitter::PrefixParameterSets(sps, pps, sample, key);
    const auto want = ReferencePrefix(want_sps, want_pps, sample, key);
    if (got != want) Differ("PrefixParameterSets");
    if (sps != want_sps || pps != want_pps) Differ("the parameter-set slots");
  }
  for (const Bytes& unit : units) {
    if (CheckSpsCodec(unit, wanted) != ReferenceCheck(unit, wanted)) Differ("CheckSpsCodec");
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  // The samples of the splitter's and the profile check's tests.
  const std::vector<Bytes> samples = {
      {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5},
      {9, 9, 0, 0, 1, 0x41, 7, 0, 0, 0, 0, 1, 0, 0, 1, 0x41, 0, 0},
      {0x65, 1, 2, 0, 0, 2},
      {0, 0, 1},
      {0, 0, 1, 0x65, 1},
      {0, 0, 1, 0x67, 0x42, 0, 0x1F, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x41, 9},
      {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 1, 2, 0, 0, 1, 0x65, 3},
      {0, 0, 1, 0x67, 0x64, 0, 0x28, 0, 0, 1, 0x09, 0x10, 0, 0, 1, 0x68, 0xEE, 0, 0, 1, 0x65, 7},
      {0, 0, 1, 0x67, 100, 0xFF, 40, 1},
      {0, 0, 1, 0x67, 77, 0, 31},
      {0, 0, 1, 0x67, 66, 0xE0, 31},
      {0, 0, 1, 0x67, 66, 0},
  };
  for (const Bytes& sample : samples) {
    for (const int flags : {0, 1, 2, 5, 7}) {
      Bytes seed{static_cast<std::uint8_t>(flags)};
      seed.insert(seed.end(), sample.begin(), sample.end());
      add(seed.data(), seed.size());
    }
  }
}
