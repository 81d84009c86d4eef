// A TCP server on 127.0.0.1 that sends back every byte it gets: the local screen server of the
// relay's tests and benchmark.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace velmora::linkserver {

class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  EchoServer(const EchoServer&) = delete;
  EchoServer& operator=(const EchoServer&) = delete;

  std::uint16_t port() const;
  // "127.0.0.1:PORT".
  std::string Target() const;
  int Accepted() const { return accepted_.load(); }
  // Closes every accepted connection.
  void CloseAll();

 private:
  base::Task<void> Accept();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::vector<std::weak_ptr<boost::asio::ip::tcp::socket>> sockets_;  // io thread only
};

}  // namespace velmora::linkserver
