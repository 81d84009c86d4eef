// The one dialer of HTTPS and WSS: TCP with a time-out per attempt, the proxy that the proxy
// choice names for each request (HTTP CONNECT, CONNECT inside TLS to an https proxy, SOCKS5 and
// socks5h with a login), then TLS 1.2 or later with the certificate and the host name always
// verified. Plain http and ws go only to this computer, never through a proxy.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proxychoice/choice.h"

namespace velmora::net {

struct TlsSettings {
  // PEM certificates of the authorities to trust; empty means the system's default trust store.
  std::string trusted_pem;
};

// Gives the IP addresses (as text) of a host name. Literal addresses and "localhost" never reach
// it. A failure is taken as a failed name look-up.
using Resolver = std::function<base::Task<base::Result<std::vector<std::string>>>(
    const base::Context& ctx, std::string host)>;

// The system's resolver.
Resolver SystemResolver();

struct DialerOptions {
  // None: new settings with the system's trust store.
  std::optional<TlsSettings> tls;
  // The proxy for each request URL; none (or a null proxy) means a direct connection.
  proxychoice::ProxyFunc proxy;
  // None: SystemResolver().
  Resolver resolver;
  // Bound of each TCP connection attempt.
  std::chrono::steady_clock::duration attempt_timeout = std::chrono::seconds(30);
};

class Dialer {
 public:
  // Fails when the trusted certificates cannot be read.
  static base::Result<Dialer> New(DialerOptions options);

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit Dialer(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// "localhost" (any case, one trailing dot allowed) becomes 127.0.0.1; every other host is kept.
std::string PinLoopback(std::string_view host);

}  // namespace velmora::net
