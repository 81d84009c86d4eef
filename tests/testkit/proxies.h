// Real proxies started by tests: tinyproxy (HTTP CONNECT, optionally with a login) and microsocks
// (SOCKS5, optionally with a login), on 127.0.0.1 and a free port, killed when the handle goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmora::testkit {

struct Login {
  std::string user;
  std::string password;
};

class ProxyProcess {
 public:
  ProxyProcess(int pid, std::uint16_t port, std::string folder);
  ProxyProcess(ProxyProcess&& other) noexcept;
  ProxyProcess& operator=(ProxyProcess&&) = delete;
  ~ProxyProcess();

  std::uint16_t port() const { return port_; }

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
  std::string folder_;  // removed with the process
};

// A port on 127.0.0.1 that was free a moment ago.
std::uint16_t FreePort();

// tinyproxy allowing CONNECT to the given ports only.
base::Result<ProxyProcess> StartTinyproxy(const std::vector<std::uint16_t>& connect_ports,
                                          const std::optional<Login>& login = std::nullopt);
base::Result<ProxyProcess> StartMicrosocks(const std::optional<Login>& login = std::nullopt);

}  // namespace velmora::testkit
