// The Windows version values the connector names this computer by.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/winreg/registry.h"

namespace velmora::winreg {

inline constexpr std::string_view kCurrentVersionKey =
    "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

struct WindowsVersion {
  std::uint32_t build = 0;  // CurrentBuild; 0 when missing or not a decimal number
  std::string edition;      // EditionID; empty when missing
  bool operator==(const WindowsVersion&) const = default;
};

// Both zero and empty when the key cannot be opened.
WindowsVersion ReadWindowsVersion(const Registry& registry = Registry::Machine());

}  // namespace velmora::winreg
