#include "internal/errreport/http_poster.h"

#include <boost/asio/this_coro.hpp>

#include "internal/net/http_client.h"

namespace velmora::errreport {

base::Task<void> HttpPoster::Post(const PostRequest& request) {
  // A dialer per report: the proxy choice may change between reports, and reports are rare.
  auto dialer = net::Dialer::New(
      {.tls = options_.tls, .proxy = request.proxy, .resolver = options_.resolver});
  if (!dialer) co_return;
  // The answer's body is not read.
  const net::HttpClient client(std::move(*dialer), {.timeout = options_.timeout,
                                                    .header_limit = 16384,
                                                    .body_limit = 0,
                                                    .read_body = [](int) { return false; }});
  net::HttpRequest http{.method = "POST",
                        .url = request.url,
                        .headers = {},
                        .secret_headers = {},
                        .body = request.body};
  // The auth header carries the endpoint's key: it stays in wiped storage all the way.
  for (const Header& header : request.headers) {
    http.secret_headers.emplace_back(header.name, header.value.Clone());
  }
  const auto ctx = base::Context::Background(co_await boost::asio::this_coro::executor);
  co_await client.Do(ctx, std::move(http));
  ctx.Cancel();
}

}  // namespace velmora::errreport
