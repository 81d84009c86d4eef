// The one written form of a server address and of the screen target.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::store {

inline constexpr std::string_view kDefaultTarget = "127.0.0.1:5900";

// https://host[:port][/path] with the scheme and host in lower case and the default port left
// out; http only for this computer. Every store or comparison of a server goes through it.
base::Result<std::string> NormalizeServer(std::string_view text);

// host:port on this computer's loopback address only; "[::1]" for ::1.
base::Result<std::string> NormalizeTarget(std::string_view text);

}  // namespace velmora::store
