// What the in-process peers share: a listener on 127.0.0.1 with an optional certificate, served
// by an io_context on a thread of its own. Private to the testkit.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <optional>
#include <thread>

#include "internal/base/context.h"
#include "tests/testkit/test_ca.h"

namespace velmora::testkit::detail {

struct Listener {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor{io};
  std::optional<boost::asio::ssl::context> tls;
  std::uint16_t port = 0;
  std::thread thread;

  // Binds a free port and starts the thread with the accept loop.
  void Start(const std::optional<CertKey>& cert, base::Task<void> accept_loop) {
    namespace asio = boost::asio;
    if (cert) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain(asio::buffer(cert->cert_pem));
      tls->use_private_key(asio::buffer(cert->key_pem), asio::ssl::context::pem);
    }
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor.open(endpoint.protocol());
    acceptor.bind(endpoint);
    acceptor.listen();
    port = acceptor.local_endpoint().port();
    asio::co_spawn(io, std::move(accept_loop), asio::detached);
    thread = std::thread([this] { io.run(); });
  }

  void Stop() {
    io.stop();
    if (thread.joinable()) thread.join();
  }

  std::string Base(const char* plain, const char* secure) const {
    return std::string(tls ? secure : plain) + "://127.0.0.1:" + std::to_string(port);
  }
};

}  // namespace velmora::testkit::detail
