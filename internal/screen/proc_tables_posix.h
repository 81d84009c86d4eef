// The Linux layer's listener tables: the kernel's text tables turned into the table bytes that the
// system's call gives elsewhere, so the shared parsers run on them as they are.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/screen/tables.h"

namespace velmora::screen {

// The table of the listening sockets in a text table laid out as /proc/net/tcp (Family::V4) or
// /proc/net/tcp6 (Family::V6); lines that do not read as a socket are left out.
std::vector<std::uint8_t> TableFromProc(std::string_view text, Family family);

}  // namespace velmora::screen
