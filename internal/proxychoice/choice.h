// The proxy choice for every outgoing HTTPS and WSS request.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/proxychoice/proxy.h"

namespace velmora::proxychoice {

// The proxy for one request, none (a null pointer) for a direct connection.
using ProxyRef = std::shared_ptr<const ProxyURL>;
// Takes the request's URL. Has the error side that the HTTP client's hook expects but never
// fails.
using ProxyFunc = std::function<base::Result<ProxyRef>(std::string_view request_url)>;
// Reads one environment variable; empty when it is not set.
using EnvLookup = std::function<std::string(std::string_view name)>;

// The environment of this process.
std::string ProcessEnv(std::string_view name);

// A stored proxy serves every https and wss request; without one, HTTPS_PROXY (else ALL_PROXY)
// and NO_PROXY from the environment decide, read once here. HTTP_PROXY is never used, and
// loopback never goes through an environment proxy.
ProxyFunc For(const ProxyURL* stored, const EnvLookup& env = ProcessEnv);
inline ProxyFunc For(const std::optional<ProxyURL>& stored, const EnvLookup& env = ProcessEnv) {
  return For(stored ? &*stored : nullptr, env);
}

}  // namespace velmora::proxychoice
