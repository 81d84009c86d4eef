// An in-process HTTP CONNECT proxy on 127.0.0.1, plain or behind TLS (an https proxy), for the
// cases that no installed proxy covers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tests/testkit/test_ca.h"

namespace velmora::testkit {

class ConnectProxy {
 public:
  // TLS towards the client when cert is given. CONNECT is answered with answer_status; only a
  // 2xx answer opens the tunnel.
  explicit ConnectProxy(std::optional<CertKey> cert = std::nullopt, int answer_status = 200);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const;
  // scheme://127.0.0.1:port, https when the proxy has a certificate.
  std::string Url() const;
  int Tunnels() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testkit
