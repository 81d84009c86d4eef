#include "internal/winreg/version.h"

#include <charconv>

namespace velmora::winreg {

WindowsVersion ReadWindowsVersion(const Registry& registry) {
  WindowsVersion version;
  const auto key = registry.Open(kCurrentVersionKey, Access::kRead);
  if (!key) return version;
  if (const auto build = key->Get("CurrentBuild"); build && *build) {
    if (const auto text = (*build)->AsString()) {
      std::uint32_t number = 0;
      const char* end = text->data() + text->size();
      const auto [at, ec] = std::from_chars(text->data(), end, number);
      if (ec == std::errc() && at == end && !text->empty()) version.build = number;
    }
  }
  if (const auto edition = key->Get("EditionID"); edition && *edition) {
    version.edition = (*edition)->AsString().value_or("");
  }
  return version;
}

}  // namespace velmora::winreg
