// The HTTP/1.1 client of the link API and the support report: one connection per request through
// the dialer, an overall time-out, limits on the answer's header and body, and no redirect ever
// followed (a 3xx answer is handed back as it is).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/net/dialer.h"

namespace velmora::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of the named header (names compare without regard to case); none when absent.
std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name);

// An HTTP date in any of HTTP/1.1's three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994".
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Sent as given, after Host; each name once.
  Headers headers;
  // Sent after those, for values such as a key: every copy the client makes of them is wiped.
  std::vector<std::pair<std::string, base::Secret>> secret_headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  Headers headers;
  // At most the client's body limit.
  std::string body;
  // The body held more than the limit; the rest was not read.
  bool body_too_large = false;
  // Reading the body failed (cut off, time-out); status and headers still hold.
  std::optional<base::Error> body_error;
  // The Date header, when present and readable.
  std::optional<std::chrono::sys_seconds> date;

  std::optional<std::string_view> Header(std::string_view name) const {
    return HeaderValue(headers, name);
  }
};

struct HttpClientOptions {
  // Covers connecting, sending and reading the whole answer; zero or less means 15 seconds.
  std::chrono::steady_clock::duration timeout = std::chrono::seconds(15);
  std::size_t header_limit = 16384;
  std::size_t body_limit = 4096;
  // Whether the body of an answer with this status is read (none: every body). A caller that
  // knows the outcome from the status alone spares itself a body that may stall.
  std::function<bool(int status)> read_body;
};

// Headers larger than the limit.
inline const base::Error ErrHeaderTooLarge("the answer's header is too large");

class HttpClient {
 public:
  explicit HttpClient(Dialer dialer, HttpClientOptions options = {});

  // Fails when no answer arrived: the context's own cause when it ended, else a network failure
  // (see failure.h), or a plain error for a URL that cannot be used.
  base::Task<base::Result<HttpResponse>> Do(const base::Context& ctx, HttpRequest request) const;

  const Dialer& dialer() const { return dialer_; }

 private:
  Dialer dialer_;
  HttpClientOptions options_;
};

}  // namespace velmora::net
