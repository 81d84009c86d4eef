#include "cmd/velmora-connect/reach.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>
#include <memory>
#include <ostream>

#include "internal/base/async.h"
#include "internal/enrol/client.h"
#include "internal/enrol/errors.h"
#include "internal/enrol/netkind.h"
#include "internal/enrol/version.h"
#include "internal/proxychoice/choice.h"

namespace velmora::connect {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Task;

namespace {

constexpr std::size_t kMaxAddresses = 6;

// host:port split at the last colon, brackets kept on the host.
std::pair<std::string, std::string> SplitTarget(std::string_view target) {
  const std::size_t colon = target.rfind(':');
  if (colon == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, colon)), std::string(target.substr(colon + 1))};
}

// An address worth showing: none of loopback, link-local, unspecified or multicast.
std::optional<std::string> Usable(std::string_view text) {
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  if (ip.is_loopback() || ip.is_unspecified() || ip.is_multicast()) return std::nullopt;
  if (ip.is_v4() && (ip.to_v4().to_uint() & 0xFFFF0000u) == 0xA9FE0000u) return std::nullopt;
  if (ip.is_v6() && ip.to_v6().is_link_local()) return std::nullopt;
  return ip.to_string();
}

}  // namespace

std::string unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

std::string runAsAdmin(std::string_view words) {
  return "Open a terminal as administrator and run: velmora-connect " + std::string(words);
}

net::FailureKind failureKind(const boost::system::error_code& ec) {
  namespace errc = asio::error;
  if (ec == errc::connection_refused) return net::FailureKind::kRefused;
  if (ec == errc::timed_out) return net::FailureKind::kTimeout;
  if (ec == errc::host_unreachable || ec == errc::network_unreachable) {
    return net::FailureKind::kUnreachable;
  }
  if (ec == errc::connection_reset || ec == errc::connection_aborted || ec == asio::error::eof ||
      ec == asio::ssl::error::stream_truncated) {
    return net::FailureKind::kReset;
  }
  return net::FailureKind::kOther;
}

Task<Result<tcp::socket>> connectTCP(const Context& ctx, const std::string& host,
                                     std::uint16_t port, const net::Resolver& resolver) {
  std::vector<asio::ip::address> addresses;
  boost::system::error_code ec;
  if (const auto literal = asio::ip::make_address(host, ec); !ec) {
    addresses.push_back(literal);
  } else {
    Result<std::vector<std::string>> found = Fail("no name look-up");
    if (resolver) {
      auto looking = resolver(ctx, host);
      found = co_await std::move(looking);
    }
    if (!found)
      co_return Fail(net::WrapFailure(net::FailureKind::kDns, "look up " + host, found.error()));
    for (const std::string& text : *found) {
      if (const auto ip = asio::ip::make_address(text, ec); !ec) addresses.push_back(ip);
    }
    if (addresses.empty()) {
      co_return Fail(net::MakeFailure(net::FailureKind::kDns, "look up " + host + ": no address"));
    }
  }
  const auto executor = co_await asio::this_coro::executor;
  std::optional<Error> last;
  for (const asio::ip::address& ip : addresses) {
    tcp::socket socket(executor);
    auto connect =
        socket.async_connect(tcp::endpoint(ip, port), asio::as_tuple(asio::use_awaitable));
    auto done = co_await base::Until(ctx, std::move(connect));
    if (!done) co_return Fail(done.error());
    const auto [failure] = *done;
    if (!failure) co_return std::move(socket);
    last = net::MakeFailure(failureKind(failure),
                            fmt::format("connect to {}: {}", ip.to_string(), failure.message()));
  }
  co_return Fail(*last);
}

Task<Result<void>> dialOnce(const Context& ctx, std::string host, std::string port,
                            net::Resolver resolver) {
  std::uint16_t number = 0;
  const auto parsed = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || parsed.ec != std::errc() || parsed.ptr != port.data() + port.size() ||
      number == 0) {
    co_return Fail("connect to {}:{}: no port", host, port);
  }
  auto connecting = connectTCP(ctx, net::PinLoopback(unbracket(host)), number, resolver);
  auto socket = co_await std::move(connecting);
  if (!socket) co_return Fail(socket.error());
  co_return Result<void>();
}

Task<bool> internetAnswers(const Context& ctx, const app& a) {
  if (a.internetTargets.empty()) co_return false;
  const Context bounded = ctx.WithTimeout(a.limits.internet);
  // Room for every answer, so a task never waits to put one.
  auto answers = std::make_shared<base::Queue<bool>>(a.internetTargets.size());
  auto running = std::make_shared<std::size_t>(a.internetTargets.size());
  const auto executor = co_await asio::this_coro::executor;
  for (const std::string& target : a.internetTargets) {
    auto [host, port] = SplitTarget(target);
    // All of them run on this thread, so the count needs no lock.
    base::Spawn(executor, bounded,
                [answers, running, host = std::move(host),
                 port = std::move(port)](const Context& c) -> Task<Result<void>> {
                  auto dialling = dialOnce(c, host, port, net::Resolver());
                  auto dialled = co_await std::move(dialling);
                  if (dialled) answers->TryPush(true);
                  if (--*running == 0) answers->Close();
                  co_return Result<void>();
                });
  }
  const auto first = co_await answers->Pop(bounded);
  bounded.Cancel();
  co_return first.has_value() && *first;
}

std::vector<std::string> pickAddresses(const std::vector<std::string>& probed,
                                       std::vector<std::string> interfaces) {
  std::ranges::sort(interfaces);
  std::vector<std::string> out;
  auto add = [&out](const std::string& candidate) {
    if (out.size() >= kMaxAddresses) return;
    const auto usable = Usable(candidate);
    if (!usable || std::ranges::find(out, *usable) != out.end()) return;
    out.push_back(*usable);
  };
  for (const std::string& candidate : probed) add(candidate);
  for (const std::string& candidate : interfaces) add(candidate);
  return out;
}

std::string proxyAddr(const proxychoice::ProxyURL& proxy) {
  std::string port;
  if (proxy.Port() && !proxy.Port()->empty()) {
    port = *proxy.Port();
  } else if (proxy.Scheme() == "http") {
    port = "80";
  } else if (proxy.Scheme() == "https") {
    port = "443";
  } else if (proxy.Scheme() == "socks5" || proxy.Scheme() == "socks5h") {
    port = "1080";
  }
  return proxy.Host() + ":" + port;
}

std::string hostOfURL(std::string_view url) {
  const auto parts = proxychoice::detail::ParseURL(url);
  if (!parts || !parts->has_authority) return "";
  return unbracket(parts->host);
}

std::string proxyShown(std::string_view server, const std::optional<proxychoice::ProxyURL>& proxy) {
  if (server.empty() || !proxychoice::detail::ParseURL(server)) return "";
  const auto chosen = proxychoice::For(proxy)(server);
  if (!chosen || !*chosen) return "";
  return proxychoice::ShowProxy(chosen->get());
}

Task<std::pair<bool, std::string>> reachServer(const Context& ctx, std::string server,
                                               std::optional<proxychoice::ProxyURL> proxy,
                                               const app& a) {
  auto client = enrol::NewClient(server, a.version, "windows/amd64", a.tls, a.limits.reach, proxy,
                                 a.lookupHost);
  if (!client) {
    if (enrol::ValidVersion(a.version)) {
      co_return std::pair{false,
                          std::string("The server address cannot be used. Check it in the network "
                                      "settings.")};
    }
    co_return std::pair{false, std::string("This build of velmora has no release version, so the "
                                           "server cannot accept it.")};
  }
  const Context bounded = ctx.WithTimeout(a.limits.reach);
  auto asking = client->Info(bounded);
  const auto info = co_await std::move(asking);
  std::optional<Error> failure;
  if (!info) failure = info.error();
  std::string sentence = reachText(failure, !proxyShown(server, proxy).empty());
  client->CloseIdle();
  co_return std::pair{!failure, std::move(sentence)};
}

std::string reachText(const std::optional<Error>& err, bool through_proxy) {
  if (!err) return "velmora answers.";
  if (base::Is(*err, enrol::ErrUpdateNeeded)) {
    return "This version of velmora is too old for the server. Install the newest version.";
  }
  std::string kind;
  const auto* transient = base::As<enrol::TransientError>(*err);
  if (transient != nullptr) {
    kind = transient->Kind;
    if (kind.empty() && transient->Status == 0) kind = enrol::NetKind(transient->Err);
  }
  if (kind == "proxy_auth") {
    return "The proxy asks for a user name and password, or did not accept them. Check them in "
           "the network settings.";
  }
  if (kind == "proxy_refused")
    return "The proxy does not accept connections. Check its address and port.";
  if (kind == "proxy")
    return "The proxy did not open the way to velmora. Check the proxy's settings.";
  if (kind == "dns") {
    return "The name of the server cannot be found. The network's name service may be blocked or "
           "down.";
  }
  if (kind == "certificate") {
    return "The connection was changed on the way: the server's certificate is not valid here. A "
           "filter on this network is likely the cause.";
  }
  if (kind == "timeout" || base::Is(*err, base::ErrDeadlineExceeded)) {
    return "velmora does not answer in time. A firewall on this network may block it.";
  }
  if (kind == "reset") {
    return "The network answers and then cuts the line. A firewall or filter on this network is "
           "likely the cause.";
  }
  if (kind == "refused") {
    if (through_proxy) return "The proxy does not accept connections. Check its address and port.";
    return "The server refused the connection. velmora may be down for a moment; try again soon.";
  }
  if (kind == "unreachable") return "There is no route to velmora from this network.";
  if (base::As<enrol::ProtocolError>(*err) != nullptr) {
    return "Something on this network answered instead of velmora. A filter or a sign-in page of "
           "the network is likely the cause.";
  }
  if (transient != nullptr && transient->Status > 0) {
    return "velmora is not working right now. Try again in a few minutes.";
  }
  return "velmora cannot be reached from this network.";
}

}  // namespace velmora::connect
