// For tests: a TCP server on one address that greets every client with the given bytes and then
// holds the connection open (or closes it) until it goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fd_posix.h"

namespace velmora::screen::testing {

class Greeter {
 public:
  // addr is an IPv4 or IPv6 address; the port is a free one.
  Greeter(const std::string& addr, std::string greeting, bool close_after = false)
      : greeting_(std::move(greeting)), close_after_(close_after) {
    const bool v6 = addr.find(':') != std::string::npos;
    listener_ = base::Fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (v6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(&storage);
      sin6->sin6_family = AF_INET6;
      if (::inet_pton(AF_INET6, addr.c_str(), &sin6->sin6_addr) != 1)
        throw std::runtime_error(addr);
      size = sizeof *sin6;
    } else {
      auto* sin = reinterpret_cast<sockaddr_in*>(&storage);
      sin->sin_family = AF_INET;
      if (::inet_pton(AF_INET, addr.c_str(), &sin->sin_addr) != 1) throw std::runtime_error(addr);
      size = sizeof *sin;
    }
    if (::bind(listener_.Get(), reinterpret_cast<sockaddr*>(&storage), size) != 0 ||
        ::listen(listener_.Get(), 8) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&storage), &size) != 0) {
      throw std::runtime_error("listen on " + addr);
    }
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  Greeter(const Greeter&) = delete;
  Greeter& operator=(const Greeter&) = delete;
  ~Greeter() {
    stop_ = true;
    thread_.join();
  }

  std::uint16_t Port() const { return port_; }
  int Accepted() const { return accepted_; }
  // Waits a little for a connection that may still sit in the backlog.
  bool AcceptedOne() const {
    for (int i = 0; i < 200 && accepted_ == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return accepted_ > 0;
  }

 private:
  void Serve() {
    std::vector<base::Fd> held;
    while (!stop_) {
      pollfd p{.fd = listener_.Get(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10) <= 0) continue;
      base::Fd conn(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.Get() < 0) continue;
      ++accepted_;
      if (!greeting_.empty()) {
        (void)!::send(conn.Get(), greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
      }
      if (!close_after_) held.push_back(std::move(conn));
    }
  }

  base::Fd listener_;
  std::string greeting_;
  bool close_after_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace velmora::screen::testing
