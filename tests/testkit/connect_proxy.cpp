#include "tests/testkit/connect_proxy.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <thread>

#include "internal/base/context.h"
#include "tests/testkit/listener.h"

namespace velmora::testkit {

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Task;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

template <typename From, typename To>
Task<void> Pump(From& from, To& to) {
  std::array<char, 16384> buffer{};
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), kAwait);
    if (ec) co_return;
    auto [wec, w] = co_await asio::async_write(to, asio::buffer(buffer.data(), n), kAwait);
    if (wec) co_return;
  }
}

}  // namespace

struct ConnectProxy::Impl : detail::Listener {
  int answer_status = 200;
  std::atomic<int> tunnels{0};

  Task<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      if (tls) {
        asio::co_spawn(io, Serve(ssl::stream<tcp::socket>(std::move(socket), *tls)),
                       asio::detached);
      } else {
        asio::co_spawn(io, Serve(std::move(socket)), asio::detached);
      }
    }
  }

  template <typename S>
  Task<void> Serve(S client) {
    if constexpr (!std::is_same_v<S, tcp::socket>) {
      auto [ec] = co_await client.async_handshake(ssl::stream_base::server, kAwait);
      if (ec) co_return;
    }
    boost::beast::flat_buffer buffer;
    http::request_parser<http::empty_body> parser;
    auto [ec, n] = co_await http::async_read_header(client, buffer, parser, kAwait);
    if (ec || parser.get().method() != http::verb::connect) co_return;
    if (answer_status < 200 || answer_status > 299) {
      const std::string refusal =
          "HTTP/1.1 " + std::to_string(answer_status) + " Refused\r\nContent-Length: 0\r\n\r\n";
      co_await asio::async_write(client, asio::buffer(refusal), kAwait);
      co_return;
    }
    const std::string target(parser.get().target());
    const auto colon = target.rfind(':');
    tcp::socket server(io);
    tcp::resolver resolver(io);
    auto [rec, results] =
        co_await resolver.async_resolve(target.substr(0, colon), target.substr(colon + 1),
                                        asio::ip::resolver_base::numeric_host, kAwait);
    if (rec) co_return;
    auto [cec, endpoint] = co_await asio::async_connect(server, results, kAwait);
    if (cec) co_return;
    ++tunnels;
    const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    co_await asio::async_write(client, asio::buffer(ok), kAwait);
    co_await (Pump(client, server) || Pump(server, client));
  }
};

ConnectProxy::ConnectProxy(std::optional<CertKey> cert, int answer_status)
    : impl_(std::make_shared<Impl>()) {
  impl_->answer_status = answer_status;
  impl_->Start(cert, impl_->AcceptLoop());
}

ConnectProxy::~ConnectProxy() { impl_->Stop(); }

std::uint16_t ConnectProxy::port() const { return impl_->port; }

std::string ConnectProxy::Url() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

int ConnectProxy::Tunnels() const { return impl_->tunnels; }

}  // namespace velmora::testkit
