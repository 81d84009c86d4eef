// What the dialer's parts share inside the module.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/net/dialer.h"
#include "internal/net/failure.h"
#include "internal/net/raw_conns.h"
#include "internal/net/stream.h"

namespace velmora::net {

struct Dialer::Impl {
  std::shared_ptr<boost::asio::ssl::context> tls;
  proxychoice::ProxyFunc proxy;
  Resolver resolver;
  std::chrono::steady_clock::duration attempt_timeout;
};

namespace detail {

// A request URL taken apart: http, https, ws or wss.
struct RequestURL {
  std::string scheme;  // lower case
  std::string host;    // without brackets
  bool ipv6 = false;
  std::uint16_t port = 0;
  std::string target;  // path and query, "/" at least
  bool secure = false;
  bool default_port = true;

  // host or [host], with :port when it is not the scheme's default: the Host header.
  std::string HostHeader() const;
  // host:port or [host]:port, always with the port: the CONNECT target.
  std::string Authority() const;
};
base::Result<RequestURL> ParseRequestURL(std::string_view url);

// How a failed operation reads: the context's cause when it has ended (a time-out of a bound that
// the caller did not set is a failure of its own), else the error code's kind.
base::Error OpFailure(const base::Context& ctx, const error_code& ec, std::string_view what,
                      bool via_proxy);
FailureKind Classify(const error_code& ec, bool via_proxy);

// Closes a stream when a context ends while the guard lives, so the pending operation fails.
class CloseOnDone {
 public:
  CloseOnDone(const base::Context& ctx, const AnyStream& stream)
      : registration_(ctx.OnDone([impl = stream.Impl()] { impl->Close(); })) {}

 private:
  base::Context::Registration registration_;
};

// A connected stream to the request's server.
base::Task<base::Result<AnyStream>> Dial(const Dialer& dialer, const base::Context& ctx,
                                         const RequestURL& url, RawConns* raw);

// TLS client over a stream: SNI for names, the name or IP address verified.
base::Task<base::Result<AnyStream>> TlsClient(const base::Context& ctx, AnyStream next,
                                              std::shared_ptr<boost::asio::ssl::context> tls,
                                              const std::string& host, bool to_proxy);
base::Result<std::shared_ptr<boost::asio::ssl::context>> MakeTlsContext(
    const std::optional<TlsSettings>& settings);

struct ProxyLogin {
  base::Secret user;
  base::Secret password;
  bool given = false;
};

// The tunnel through a proxy that is already connected.
base::Task<base::Result<void>> HttpConnect(const base::Context& ctx, AnyStream& stream,
                                           const std::string& authority, const ProxyLogin& login);
// host is a name (socks5h) or an IP address text (socks5).
base::Task<base::Result<void>> Socks5Connect(const base::Context& ctx, AnyStream& stream,
                                             const std::string& host, std::uint16_t port,
                                             const ProxyLogin& login);

// Standard base64 with padding (Basic credentials, WebSocket keys).
std::string Base64(std::string_view data);

// Best effort; the connection works without it.
void SetKeepAlive(int native_socket, int seconds);

}  // namespace detail
}  // namespace velmora::net
