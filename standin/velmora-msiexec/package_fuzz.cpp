// The installer stand-in's package reader on arbitrary text. Besides sanitizer cleanliness: a
// package it accepts, written back in its own form, reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standin/velmora-msiexec/package.h"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto package =
      msiexec::ParsePackage(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!package) return 0;
  std::string written = "product=" + package->product + "\nupgrade=" + package->upgrade +
                        "\nprogram=" + package->program +
                        "\nexit=" + std::to_string(package->exit_code) + "\n";
  if (!package->fault.empty()) written += "fault=" + package->fault + "\n";
  const auto again = msiexec::ParsePackage(written);
  if (!again || again->product != package->product || again->upgrade != package->upgrade ||
      again->program != package->program || again->exit_code != package->exit_code ||
      again->fault != package->fault) {
    std::abort();
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  const std::string seeds[] = {
      "product={6C1D2A40-0B7E-4C55-9D3F-8E2A1B0C9D7E}\n"
      "upgrade={B1F272B0-5B47-46F0-9AF2-705E64EB1A69}\nprogram=/usr/bin/x\n",
      "product={A}\nupgrade={B}\nprogram=/p\nexit=1603\nfault=silent\n",
      "# comment\nproduct={A}\nupgrade={B}\nprogram=/p\nexit=3010\nfault=exposed",
  };
  for (const std::string& seed : seeds) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
