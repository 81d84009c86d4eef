#include "internal/errreport/http_poster.h"

#include <boost/asio/this_coro.hpp>

#include "internal/net/http_client.h"

namespace velmora::errreport {

base::Task<void> HttpPoster::Post(const PostRequest& request) {
  // A dialer per report: the proxy choice may change between reports, and reports are rare.
  auto dialer = net::Dialer::New(
      {.tls = options_.tls, .proxy = request.proxy, .resolver = options_.resolver});
  if (!dialer) co_return;
  // The answer is not read: one byte tells the client it may stop.
  const net::HttpClient client(
      std::move(*dialer), {.timeout = options_.timeout, .header_limit = 16384, .body_limit = 0});
  net::HttpRequest http{.method = "POST", .url = request.url, .headers = {}, .body = request.body};
  for (const Header& header : request.headers) {
    http.headers.emplace_back(header.name, std::string(header.value.View()));
  }
  const auto ctx = base::Context::Background(co_await boost::asio::this_coro::executor);
  co_await client.Do(ctx, std::move(http));
  ctx.Cancel();
}

}  // namespace velmora::errreport
