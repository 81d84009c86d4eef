// The update journal's reader and its program check on arbitrary bytes. Besides sanitizer
// cleanliness: a journal it accepts is written again and reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/svcswitch/journal.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto journal = svcswitch::ParseJournal(text);
  if (!journal) return 0;
  (void)svcswitch::ValidPrograms("/opt/velmora-connect", journal->Phase, journal->Services);
  const std::string written = svcswitch::Marshal(*journal);
  const auto again = svcswitch::ParseJournal(written);
  if (!again || *again != *journal) {
    std::fprintf(stderr, "a journal read otherwise when written again:\n%s\n", written.c_str());
    std::abort();
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  for (
      std::string_view seed : {
          R"({"phase":"stop","services":[{"name":"velmora-screen-launcher"},{"name":"velmora-connect","existed":true,"running":true,"program":"/opt/velmora-connect/versions/1.74.0/velmora-connect.exe"}]})",
          R"({"phase":"secure","by":"x","services":[{"name":"velmora-connect","note":1}]})",
          R"({"Phase":"Stop","services":[{"name":"sshd","existed":true,"program":"\\\\host\\x"}]})",
          R"({"phase":"stop","services":[{"name":"velmora-connect"},{"name":"velmora-connect"}]})",
      }) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
