// The access-list reader on arbitrary text. Besides sanitizer cleanliness: a list it accepts,
// written back in plain form, reads back the same, and every SID in it is in string form.
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/winacl/sddl.h"
#include "internal/winacl/sid.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto list = winacl::ParseSDDL(text);
  if (!list) return 0;
  std::string written = list->protected_list ? "D:P" : "D:";
  std::vector<std::string> sids;
  for (const winacl::ACE& entry : list->entries) {
    if (entry.Type != winacl::kAllowEntry || entry.Flags != 0 || !winacl::ValidSID(entry.SID)) {
      std::fprintf(stderr, "accepted an entry it cannot hold: %s\n", entry.SID.c_str());
      std::abort();
    }
    written += fmt::format("(A;;0x{:x};;;{})", entry.Mask, entry.SID);
    sids.push_back(entry.SID);
  }
  const auto again = winacl::ParseSDDL(written);
  if (!again || !(*again == *list)) {
    std::fprintf(stderr, "written back as %s, read back otherwise\n", written.c_str());
    std::abort();
  }
  // Every SID it names gets at least what its own entries give.
  for (const winacl::ACE& entry : list->entries) {
    if (!winacl::Grants(*list, std::vector{entry.SID}, entry.Mask)) std::abort();
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  const std::string seeds[] = {
      "D:P(A;;GA;;;SY)(A;;0x12019b;;;" + winacl::ServiceSID("velmora-connect") + ")",
      "D:P(A;;GA;;;S-1-22-1-1000)(A;;0x12019b;;;S-1-5-18)",
      "D:",
      "D:P(A;;GA;;;S-1-0x0000000000FF-1)",
  };
  for (const std::string& seed : seeds) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
