#include "internal/net/dialer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/error.hpp>
#include <cctype>
#include <charconv>
#include <utility>

#include "internal/net/dial_internal.h"

namespace velmora::net {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::Error;
using base::Fail;
using base::Result;
using base::Task;

namespace detail {
namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class TcpImpl final : public StreamImpl, public std::enable_shared_from_this<TcpImpl> {
 public:
  explicit TcpImpl(asio::any_io_executor ex) : socket_(std::move(ex)) {}

  tcp::socket& Socket() { return socket_; }

  asio::any_io_executor Executor() override { return socket_.get_executor(); }
  void ReadSome(const MutableBuffers& buffers, IoHandler handler) override {
    socket_.async_read_some(buffers, std::move(handler));
  }
  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  void Close() override {
    // Runs inline on the socket's own thread; from elsewhere it is handed over.
    asio::dispatch(socket_.get_executor(), [self = shared_from_this()] {
      error_code ignored;
      self->socket_.shutdown(tcp::socket::shutdown_both, ignored);
      self->socket_.close(ignored);
    });
  }

 private:
  tcp::socket socket_;
};

bool IsLoopbackHost(std::string_view host) {
  if (PinLoopback(host) == "127.0.0.1") return true;
  error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  return !ec && ip.is_loopback();
}

std::string Lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Result<std::uint16_t> ParsePort(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return Fail(Error("the port is not valid"));
  }
  return static_cast<std::uint16_t>(value);
}

// Splits "host", "host:port", "[v6]" or "[v6]:port".
struct HostPort {
  std::string host;
  bool ipv6 = false;
  std::optional<std::string> port;
};
Result<HostPort> SplitHostPort(std::string_view authority) {
  HostPort out;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Fail(Error("an IPv6 address without ]"));
    out.host = authority.substr(1, close - 1);
    out.ipv6 = true;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return Fail(Error("text after the IPv6 address"));
      out.port = std::string(rest.substr(1));
    }
  } else {
    const auto colon = authority.rfind(':');
    out.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  }
  if (out.host.empty()) return Fail(Error("no host"));
  return out;
}

std::uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "socks5" || scheme == "socks5h") return 1080;
  return 80;
}

std::string WithPort(const std::string& host, bool ipv6, std::uint16_t port) {
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

base::Secret Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return base::Secret::Take(out);
}

// The user and password in a proxy address's text, unescaped.
ProxyLogin LoginOf(const proxychoice::ProxyURL& proxy) {
  ProxyLogin login;
  std::string_view text = proxy.Text().View();
  const auto start = text.find("://");
  if (start == std::string_view::npos) return login;
  text.remove_prefix(start + 3);
  text = text.substr(0, text.find_first_of("/?#"));
  const auto at = text.rfind('@');
  if (at == std::string_view::npos) return login;
  const std::string_view userinfo = text.substr(0, at);
  const auto colon = userinfo.find(':');
  login.user = Unescape(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) login.password = Unescape(userinfo.substr(colon + 1));
  login.given = true;
  return login;
}

Task<Result<std::vector<tcp::endpoint>>> Endpoints(const Dialer::Impl& dialer,
                                                   const base::Context& ctx, std::string host,
                                                   std::uint16_t port) {
  host = PinLoopback(host);
  error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
  auto resolved = co_await dialer.resolver(ctx, host);
  if (ctx.Done()) co_return Fail(*ctx.Cause());
  if (!resolved) {
    co_return Fail(WrapFailure(FailureKind::kDns, "look up " + host, resolved.error()));
  }
  std::vector<tcp::endpoint> out;
  for (const std::string& text : *resolved) {
    const auto ip = asio::ip::make_address(text, ec);
    if (!ec) out.emplace_back(ip, port);
  }
  if (out.empty()) {
    co_return Fail(MakeFailure(FailureKind::kDns, "look up " + host + ": no address"));
  }
  co_return out;
}

// One TCP connection, trying each address in turn with its own time-out.
Task<Result<AnyStream>> ConnectTcp(const Dialer::Impl& dialer, const base::Context& ctx,
                                   const std::string& host, std::uint16_t port, RawConns* raw,
                                   bool via_proxy) {
  auto endpoints = co_await Endpoints(dialer, ctx, host, port);
  if (!endpoints) co_return Fail(endpoints.error());
  const auto ex = co_await asio::this_coro::executor;
  std::optional<Error> last;
  for (const tcp::endpoint& endpoint : *endpoints) {
    auto impl = std::make_shared<TcpImpl>(ex);
    const AnyStream stream(impl);
    const std::string where =
        (via_proxy ? "connect to the proxy " : "connect to ") +
        WithPort(endpoint.address().to_string(), endpoint.address().is_v6(), endpoint.port());
    const base::Context attempt =
        ctx.WithTimeout(dialer.attempt_timeout,
                        base::Error::WithPayload(
                            where + ": no connection in time",
                            Failure{.kind = via_proxy ? FailureKind::kProxy : FailureKind::kTimeout,
                                    .timeout = true}));
    error_code ec;
    {
      const CloseOnDone guard(attempt, stream);
      impl->Socket().open(endpoint.protocol(), ec);
      // Recorded once open, so that a record closed meanwhile closes this socket too.
      if (!ec && raw != nullptr) {
        raw->Add([weak = std::weak_ptr<TcpImpl>(impl)] {
          if (const auto alive = weak.lock()) alive->Close();
        });
      }
      if (!ec && !impl->Socket().is_open()) ec = asio::error::operation_aborted;
      if (!ec) std::tie(ec) = co_await impl->Socket().async_connect(endpoint, kAwait);
    }
    if (!ec && !impl->Socket().is_open()) ec = asio::error::operation_aborted;
    if (!ec) {
      attempt.Cancel();
      impl->Socket().set_option(tcp::no_delay(true), ec);
      SetKeepAlive(impl->Socket().native_handle(), 30);
      co_return stream;
    }
    stream.Close();
    if (ctx.Done()) co_return Fail(*ctx.Cause());
    last = OpFailure(attempt, ec, where, via_proxy);
    attempt.Cancel();
  }
  co_return Fail(*last);
}

}  // namespace

std::string RequestURL::HostHeader() const {
  const std::string h = ipv6 ? "[" + host + "]" : host;
  return default_port ? h : h + ":" + std::to_string(port);
}

std::string RequestURL::Authority() const { return WithPort(host, ipv6, port); }

Result<RequestURL> ParseRequestURL(std::string_view url) {
  RequestURL out;
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return Fail(Error("the address has no scheme"));
  out.scheme = Lower(url.substr(0, sep));
  if (out.scheme == "https" || out.scheme == "wss") {
    out.secure = true;
  } else if (out.scheme != "http" && out.scheme != "ws") {
    return Fail("the scheme {} is not supported", out.scheme);
  }
  std::string_view rest = url.substr(sep + 3);
  const auto path_start = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, path_start);
  if (authority.find('@') != std::string_view::npos) {
    return Fail(Error("the address must not hold a user or password"));
  }
  auto split = SplitHostPort(authority);
  if (!split) return Fail(Error::Wrap("the address is not valid", split.error()));
  out.host = split->host;
  out.ipv6 = split->ipv6;
  out.port = DefaultPort(out.scheme);
  if (split->port) {
    auto port = ParsePort(*split->port);
    if (!port) return Fail(Error::Wrap("the address is not valid", port.error()));
    out.default_port = *port == out.port;
    out.port = *port;
  }
  out.target = path_start == std::string_view::npos ? "/" : std::string(rest.substr(path_start));
  if (out.target.starts_with('?')) out.target.insert(0, "/");
  const auto fragment = out.target.find('#');
  if (fragment != std::string::npos) out.target.resize(fragment);
  return out;
}

FailureKind Classify(const error_code& ec, bool via_proxy) {
  namespace err = asio::error;
  if (ec == err::host_not_found || ec == err::host_not_found_try_again || ec == err::no_data ||
      ec == err::no_recovery) {
    return FailureKind::kDns;
  }
  if (ec == err::connection_refused) {
    return via_proxy ? FailureKind::kProxyRefused : FailureKind::kRefused;
  }
  if (via_proxy) return FailureKind::kProxy;
  if (ec == err::timed_out) return FailureKind::kTimeout;
  if (ec == err::host_unreachable || ec == err::network_unreachable || ec == err::network_down) {
    return FailureKind::kUnreachable;
  }
  if (ec == err::connection_reset || ec == err::connection_aborted || ec == err::broken_pipe ||
      ec == err::eof || ec == err::shut_down || ec == asio::ssl::error::stream_truncated ||
      ec == boost::beast::http::error::end_of_stream ||
      ec == boost::beast::http::error::partial_message) {
    return FailureKind::kReset;
  }
  return FailureKind::kOther;
}

Error OpFailure(const base::Context& ctx, const error_code& ec, std::string_view what,
                bool via_proxy) {
  if (ctx.Done()) return *ctx.Cause();
  return base::Error::WithPayload(
      std::string(what) + ": " + ec.message(),
      Failure{.kind = Classify(ec, via_proxy), .timeout = ec == asio::error::timed_out});
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Before the tunnel through the proxy is up, a bound that runs out (the attempt's or the whole
// request's) means the proxy never answered in time: a proxy failure, still a time-out.
Error ProxyTimeout(Error err) {
  if (!TimedOut(err) || KindOf(err) == FailureKind::kProxy) return err;
  std::string message = "the proxy did not answer in time: " + err.Message();
  return Error::WithPayload(
      std::move(message), Failure{.kind = FailureKind::kProxy, .proxy_status = 0, .timeout = true},
      {std::move(err)});
}

// The proxy's part of a dial: the connection to it and the tunnel through it.
Task<Result<AnyStream>> TunnelThrough(const Dialer::Impl& d, const base::Context& ctx,
                                      const RequestURL& url, const proxychoice::ProxyURL& proxy,
                                      RawConns* raw) {
  const std::string& scheme = proxy.Scheme();
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    co_return Fail(
        MakeFailure(FailureKind::kProxy, "the proxy's scheme " + scheme + " is not supported"));
  }
  auto proxy_host = SplitHostPort(proxy.Host());
  if (!proxy_host)
    co_return Fail(WrapFailure(FailureKind::kProxy, "the proxy", proxy_host.error()));
  std::uint16_t proxy_port = DefaultPort(scheme);
  if (proxy.Port()) {
    auto port = ParsePort(*proxy.Port());
    if (!port) co_return Fail(WrapFailure(FailureKind::kProxy, "the proxy", port.error()));
    proxy_port = *port;
  }
  const ProxyLogin login = LoginOf(proxy);

  auto stream = co_await ConnectTcp(d, ctx, proxy_host->host, proxy_port, raw, true);
  if (!stream) co_return stream;
  if (scheme == "https") {
    stream = co_await TlsClient(ctx, std::move(*stream), d.tls, proxy_host->host, true);
    if (!stream) co_return stream;
  }
  Result<void> tunnel;
  if (scheme == "socks5") {
    // The proxy gets an address: the name is looked up here.
    auto endpoints = co_await Endpoints(d, ctx, url.host, url.port);
    if (!endpoints) {
      stream->Close();
      co_return Fail(endpoints.error());
    }
    tunnel = co_await Socks5Connect(ctx, *stream, endpoints->front().address().to_string(),
                                    url.port, login);
  } else if (scheme == "socks5h") {
    tunnel = co_await Socks5Connect(ctx, *stream, url.host, url.port, login);
  } else {
    tunnel = co_await HttpConnect(ctx, *stream, url.Authority(), login);
  }
  if (!tunnel) {
    stream->Close();
    co_return Fail(tunnel.error());
  }
  co_return stream;
}

Task<Result<AnyStream>> Dial(const Dialer& dialer, const base::Context& ctx, const RequestURL& url,
                             RawConns* raw) {
  const Dialer::Impl& d = dialer.impl();
  if (!url.secure) {
    // Plain traffic may not leave this computer, and never goes through a proxy.
    if (!IsLoopbackHost(url.host)) {
      co_return Fail(
          Error("http:// and ws:// are allowed only for localhost, 127.0.0.1 and [::1]"));
    }
    co_return co_await ConnectTcp(d, ctx, url.host, url.port, raw, false);
  }

  proxychoice::ProxyRef proxy;
  if (d.proxy) {
    std::string request = url.scheme + "://" + url.HostHeader() + url.target;
    auto chosen = d.proxy(request);
    // A proxy was asked for and could not be told: going direct instead would leave it out.
    if (!chosen)
      co_return Fail(WrapFailure(FailureKind::kProxy, "choose the proxy", chosen.error()));
    proxy = *chosen;
  }
  if (!proxy) {
    auto stream = co_await ConnectTcp(d, ctx, url.host, url.port, raw, false);
    if (!stream) co_return stream;
    co_return co_await TlsClient(ctx, std::move(*stream), d.tls, url.host, false);
  }

  auto tunnel = co_await TunnelThrough(d, ctx, url, *proxy, raw);
  if (!tunnel) co_return Fail(ProxyTimeout(std::move(tunnel.error())));
  co_return co_await TlsClient(ctx, std::move(*tunnel), d.tls, url.host, false);
}

}  // namespace detail

std::string PinLoopback(std::string_view host) {
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);
  if (detail::Lower(name) == "localhost") return "127.0.0.1";
  return std::string(host);
}

Resolver SystemResolver() {
  return [](const base::Context& ctx, std::string host) -> Task<Result<std::vector<std::string>>> {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    const auto registration = ctx.OnDone([&resolver] { resolver.cancel(); });
    auto [ec, results] = co_await resolver.async_resolve(host, "", detail::kAwait);
    if (ctx.Done()) co_return Fail(*ctx.Cause());
    if (ec) co_return Fail("{}", ec.message());
    std::vector<std::string> out;
    for (const auto& entry : results) out.push_back(entry.endpoint().address().to_string());
    co_return out;
  };
}

Result<Dialer> Dialer::New(DialerOptions options) {
  auto tls = detail::MakeTlsContext(options.tls);
  if (!tls) return Fail(tls.error());
  auto impl = std::make_shared<Impl>();
  impl->tls = std::move(*tls);
  impl->proxy = std::move(options.proxy);
  impl->resolver = options.resolver ? std::move(options.resolver) : SystemResolver();
  impl->attempt_timeout = options.attempt_timeout;
  return Dialer(std::move(impl));
}

}  // namespace velmora::net
