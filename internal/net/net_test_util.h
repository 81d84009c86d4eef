// What the tests of this module share: a dialer that trusts only the test authority and resolves
// only the names a test gives it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <map>
#include <string>
#include <vector>

#include "internal/net/dialer.h"
#include "internal/net/failure.h"
#include "internal/proxychoice/proxy.h"

namespace velmora::net::testing {

inline Resolver MapResolver(std::map<std::string, std::string> names) {
  return [names = std::move(names)](
             const base::Context&,
             std::string host) -> base::Task<base::Result<std::vector<std::string>>> {
    const auto it = names.find(host);
    if (it == names.end()) co_return base::Fail("no such host {}", host);
    co_return std::vector<std::string>{it->second};
  };
}

inline proxychoice::ProxyFunc FixedProxy(const std::string& url) {
  auto normal = proxychoice::NormalizeProxy(url);
  if (!normal) throw std::runtime_error(normal.error().Message());
  auto proxy = std::make_shared<const proxychoice::ProxyURL>(std::move(*normal));
  return [proxy](std::string_view) -> base::Result<proxychoice::ProxyRef> { return proxy; };
}

inline Dialer TestDialer(const std::string& trusted_pem, proxychoice::ProxyFunc proxy = {},
                         std::chrono::milliseconds attempt = std::chrono::seconds(5)) {
  DialerOptions options;
  options.tls = TlsSettings{trusted_pem};
  options.proxy = std::move(proxy);
  options.resolver = MapResolver({{"velmora.test", "127.0.0.1"}});
  options.attempt_timeout = attempt;
  auto dialer = Dialer::New(std::move(options));
  if (!dialer) throw std::runtime_error(dialer.error().Message());
  return std::move(*dialer);
}

// The kind of a failed result, "none" when it succeeded or carried no kind.
template <typename T>
std::string KindName(const base::Result<T>& result) {
  if (result) return "none";
  const auto kind = KindOf(result.error());
  return kind ? std::string(KindWord(*kind)) : "none";
}

}  // namespace velmora::net::testing
