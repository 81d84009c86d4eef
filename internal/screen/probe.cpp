#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "internal/base/async.h"
#include "internal/screen/screen.h"
#include "internal/screen/split.h"

namespace velmora::screen {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kGreetingSize = 12;

// "RFB 003.008\n": the protocol's version greeting, digits in ASCII only.
bool Greeting(std::span<const char> bytes) {
  static constexpr std::string_view kForm = "RFB 000.000\n";
  if (bytes.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = bytes[i] >= '0' && bytes[i] <= '9';
    if (kForm[i] == '0' ? !digit : bytes[i] != kForm[i]) return false;
  }
  return true;
}

std::optional<std::uint16_t> PortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// The endpoints of host: the address itself, or what the resolver gives for a name.
base::Task<std::vector<tcp::endpoint>> Endpoints(const base::Context& ctx, std::string host,
                                                 std::uint16_t port) {
  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector{tcp::endpoint(addr, port)};
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto resolve = [](tcp::resolver& r, std::string h, std::string p)
      -> base::Task<std::pair<boost::system::error_code, tcp::resolver::results_type>> {
    auto [err, results] = co_await r.async_resolve(h, p, kAwait);
    co_return std::pair{err, std::move(results)};
  }(resolver, std::move(host), std::to_string(port));
  auto bounded = base::Until(ctx, std::move(resolve));
  const auto resolved = co_await std::move(bounded);
  std::vector<tcp::endpoint> endpoints;
  if (!resolved || resolved->first) co_return endpoints;
  for (const auto& entry : resolved->second) endpoints.push_back(entry.endpoint());
  co_return endpoints;
}

}  // namespace

std::string_view Word(Kind kind) {
  switch (kind) {
    case Kind::Vnc:
      return "vnc";
    case Kind::Unknown:
      return "unknown";
    case Kind::None:
      break;
  }
  return "none";
}

base::Result<std::uint16_t> TargetPort(std::string_view target) {
  const auto split = SplitHostPort(target);
  if (!split) return base::Fail(split.error());
  const auto port = PortNumber(split->second);
  if (!port) return base::Fail(base::Error("bad port"));
  return *port;
}

base::Task<Kind> Probe(const base::Context& ctx, std::string target) {
  const base::Context bounded = ctx.WithTimeout(kProbeLimit);
  auto split = SplitHostPort(target);
  if (!split) co_return Kind::None;
  auto& [host, port_text] = *split;
  const auto port = PortNumber(port_text);
  if (!port) co_return Kind::None;
  if (host == "localhost") host = "127.0.0.1";

  auto resolving = Endpoints(bounded, host, *port);
  const std::vector<tcp::endpoint> endpoints = co_await std::move(resolving);
  if (endpoints.empty()) co_return Kind::None;
  tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = [](tcp::socket& s, const std::vector<tcp::endpoint>& to) -> base::Task<bool> {
    auto [ec, endpoint] = co_await asio::async_connect(s, to, kAwait);
    co_return !ec;
  }(socket, endpoints);
  auto connecting = base::Until(bounded, std::move(connect));
  const auto connected = co_await std::move(connecting);
  if (!connected || !*connected) co_return Kind::None;

  boost::system::error_code ec;
  const tcp::endpoint peer = socket.remote_endpoint(ec);
  // Whatever the name said, only a server on this computer's loopback is read.
  if (ec || !Loopback({.Addr = peer.address(), .Port = peer.port(), .UID = -1})) {
    socket.close(ec);
    co_return Kind::None;
  }
  std::array<char, kGreetingSize> greeting{};
  std::size_t got = 0;
  while (got < greeting.size()) {
    auto read_some = [](tcp::socket& s, std::span<char> into) -> base::Task<std::size_t> {
      auto [err, n] = co_await s.async_read_some(asio::buffer(into.data(), into.size()), kAwait);
      co_return err ? 0 : n;
    }(socket, std::span(greeting).subspan(got));
    auto reading = base::Until(bounded, std::move(read_some));
    const auto read = co_await std::move(reading);
    if (!read || *read == 0) break;
    got += *read;
  }
  socket.close(ec);
  co_return Greeting(std::span(greeting).first(got)) ? Kind::Vnc : Kind::Unknown;
}

}  // namespace velmora::screen
