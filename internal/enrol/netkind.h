// Network failures in words: the plain sentence shown to people and the one-word kind that
// logs, link states and commands use.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::enrol {

// The failure is, or wraps, a refused TLS certificate.
bool IsCertificateError(const base::Error& err);

// "certificate", "proxy_auth", "dns", "proxy_refused", "proxy", "refused", "timeout",
// "unreachable", "reset" or "other".
std::string_view NetKind(const base::Error& err);

// One plain sentence for a failure to reach the server.
std::string_view cleanNetError(const base::Error& err);

}  // namespace velmora::enrol
