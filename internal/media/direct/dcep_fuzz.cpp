// The data channel establishment reader on any message. Besides sanitizer cleanliness: a message
// it accepts is written back byte for byte, and what it refuses is not one the writer could
// have made (a refused message never reads back as an accepted one).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/media/direct/dcep.h"

namespace {

using namespace velmora::media::direct;
using Bytes = std::vector<std::uint8_t>;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes message(data, data + size);
  const auto read = ReadDcep(message);
  if (!read) return 0;
  if (WriteDcep(*read) != message) {
    std::fprintf(stderr, "an accepted message of %zu bytes is not written back as it came\n", size);
    std::abort();
  }
  const auto again = ReadDcep(WriteDcep(*read));
  if (!again || *again != *read) {
    std::fprintf(stderr, "a written message does not read back as the same message\n");
    std::abort();
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  const Bytes seeds[] = {
      {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 8, 0, 0, 's', 'c', 'r', 'e', 'e', 'n', '/', '1'},
      {0x03, 0x81, 0, 0, 0, 0, 0, 5, 0, 1, 0, 2, 'x', 'p', 'q'},
      {0x03, 0x82, 0, 0, 0, 0, 0x03, 0xE8, 0, 0, 0, 0},
      {0x02},
      {0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a'},
  };
  for (const Bytes& seed : seeds) add(seed.data(), seed.size());
}
