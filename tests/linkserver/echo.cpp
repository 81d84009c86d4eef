#include "tests/linkserver/echo.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velmora::linkserver {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

EchoServer::EchoServer() {
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.bind(endpoint);
  acceptor_.listen();
  asio::co_spawn(io_, Accept(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

EchoServer::~EchoServer() {
  io_.stop();
  thread_.join();
}

std::uint16_t EchoServer::port() const { return acceptor_.local_endpoint().port(); }

std::string EchoServer::Target() const { return "127.0.0.1:" + std::to_string(port()); }

void EchoServer::CloseAll() {
  asio::post(io_, [this] {
    for (auto& weak : sockets_) {
      if (auto s = weak.lock()) {
        boost::system::error_code ignored;
        s->close(ignored);
      }
    }
  });
}

base::Task<void> EchoServer::Accept() {
  for (;;) {
    auto [ec, socket] = co_await acceptor_.async_accept(kAwait);
    if (ec) co_return;
    ++accepted_;
    auto s = std::make_shared<tcp::socket>(std::move(socket));
    sockets_.push_back(s);
    asio::co_spawn(
        io_,
        [s]() -> base::Task<void> {
          std::vector<char> buffer(65536);
          for (;;) {
            auto [rec, n] = co_await s->async_read_some(asio::buffer(buffer), kAwait);
            if (rec) co_return;
            auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buffer.data(), n), kAwait);
            if (wec) co_return;
          }
        },
        asio::detached);
  }
}

}  // namespace velmora::linkserver
