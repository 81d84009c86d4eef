// The manifest reader on arbitrary bytes. Besides sanitizer cleanliness: what it accepts is
// written back in the text form and reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/pkgmanifest/manifest.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto sums = pkgmanifest::parse(text);
  if (!sums) return 0;
  std::string written;
  for (const auto& [name, sum] : *sums) {
    if (sum.size() != 64 || name.empty() || name.find_first_of("/\\\n") != std::string::npos) {
      std::fprintf(stderr, "accepted a bad entry %s\n", name.c_str());
      std::abort();
    }
    written += sum + "  " + name + "\n";
  }
  const auto again = pkgmanifest::parse(written);
  if (!again || *again != *sums) {
    std::fprintf(stderr, "a manifest read otherwise when written again:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  const std::string a(64, 'a');
  const std::string seeds[] = {
      std::string(pkgmanifest::kReleaseMarker) + "\n" + a + "  velmora-connect.exe\n",
      a + " *velmora-screen.exe\r\n" + std::string(64, 'F') + "  velmora-screen-launcher.exe",
      a + " velmora-connect.exe\n",
      a + "  C:x.exe\n" + a + "  dir\\x\n",
      "# comment\n\n",
  };
  for (const std::string& seed : seeds) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
