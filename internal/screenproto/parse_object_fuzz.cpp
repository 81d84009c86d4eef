// The strict reading of a JSON payload on arbitrary bytes. Besides sanitizer cleanliness: an
// object it accepts, written back compactly, reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "internal/base/json_write.h"
#include "internal/screenproto/table.h"
#include "internal/screenproto/testcases.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto object = screenproto::parseObject(std::span(data, size));
  if (!object) return 0;
  const auto text = json::Encode(
      *object, {.indent = false, .escape = json::Escape::kMinimal, .sort_keys = false});
  if (!text) std::abort();
  const auto again = screenproto::parseObject(
      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  if (!again || !(*again == *object)) {
    std::fprintf(stderr, "written back as %s, read back otherwise\n", text->c_str());
    std::abort();
  }
  return 0;
}

// The payloads of the decoder's table.
extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  for (const screenproto::testcases::DecoderCase& c : screenproto::testcases::DecoderCases()) {
    for (const screenproto::Bytes& f : c.frames) {
      if (f.size() > screenproto::kHeadSize && f[0] != screenproto::kChunkCode) {
        add(f.data() + screenproto::kHeadSize, f.size() - screenproto::kHeadSize);
      }
    }
  }
}
