// host:port split as the system's address rules have it. Private to the module.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"

namespace velmora::screen {

// The host (without the brackets of an IPv6 address) and the port text; "address <text>: <why>"
// when the text has no port, too many colons or stray brackets.
base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view text);

}  // namespace velmora::screen
