// The value file's reader on arbitrary bytes. Besides sanitizer cleanliness: what it accepts is
// exactly what the writer gives back for the values read, and no name is there twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/winreg/registry.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto values = winreg::detail::DecodeValues(text);
  if (!values) return 0;
  if (winreg::detail::EncodeValues(*values) != text) {
    std::fprintf(stderr, "accepted a value file the writer would not write\n");
    std::abort();
  }
  for (std::size_t i = 0; i < values->size(); ++i) {
    for (std::size_t j = i + 1; j < values->size(); ++j) {
      if (winreg::SameName((*values)[i].name, (*values)[j].name)) std::abort();
    }
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  const std::uint8_t password[8] = {0x31, 0x7a, 0, 0xff, 9, 8, 7, 6};
  const std::string seeds[] = {
      winreg::detail::EncodeValues({winreg::Value::DWord("RfbPort", 5900),
                                    winreg::Value::String("VelmoraConnect", "managed"),
                                    winreg::Value::Binary("Password", password),
                                    winreg::Value::QWord("q", 1),
                                    winreg::Value::String("", "", true)}),
      "4 61 010000\n",
      "1 61 00\n1 41 01\n",
  };
  for (const std::string& seed : seeds) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
