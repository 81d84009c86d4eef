// Reports over the program's HTTP client: the dialer with the report's proxy, verified TLS, and
// plain http only to this computer.
#pragma once

#include <chrono>
#include <optional>

#include "internal/errreport/poster.h"
#include "internal/net/dialer.h"

namespace velmora::errreport {

struct HttpPosterOptions {
  // None: the system's trust store.
  std::optional<net::TlsSettings> tls;
  // None: the system's resolver.
  net::Resolver resolver;
  std::chrono::milliseconds timeout{5000};
};

class HttpPoster final : public Poster {
 public:
  explicit HttpPoster(HttpPosterOptions options = {}) : options_(std::move(options)) {}
  base::Task<void> Post(const PostRequest& request) override;

 private:
  HttpPosterOptions options_;
};

}  // namespace velmora::errreport
