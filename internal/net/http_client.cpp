#include "internal/net/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>

#include "internal/net/dial_internal.h"
#include "internal/net/http_wire.h"

namespace velmora::net {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using base::Error;
using base::Fail;
using base::Result;
using base::Task;
using detail::error_code;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Storage for a request's header fields, wiped when it is given back: a field may carry a key.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    base::Wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};
using WipedFields = http::basic_fields<WipingAllocator<char>>;

bool SameName(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

std::optional<std::string_view> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return std::nullopt;
}

namespace detail {

Task<Result<HttpResponse>> ReadAnswer(const base::Context& ctx, AnyStream& stream,
                                      boost::beast::flat_buffer& buffer, std::size_t header_limit,
                                      std::size_t body_limit,
                                      const std::function<bool(int status)>& read_body) {
  http::response_parser<http::buffer_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(header_limit, std::numeric_limits<std::uint32_t>::max())));
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  error_code ec;
  {
    const CloseOnDone guard(ctx, stream);
    std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kAwait);
  }
  if (ec == http::error::header_limit) co_return Fail(ErrHeaderTooLarge);
  if (ec) co_return Fail(OpFailure(ctx, ec, "read the answer", false));

  HttpResponse answer;
  const auto& head = parser.get();
  answer.status = static_cast<int>(head.result_int());
  answer.reason = std::string(head.reason());
  for (const auto& field : head) {
    answer.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  if (answer.status == 101 || (read_body && !read_body(answer.status))) co_return answer;

  // One byte beyond the limit tells a body that is too large without reading more of it.
  std::string body(body_limit + 1, '\0');
  std::size_t got = 0;
  while (!parser.is_done() && got < body.size()) {
    parser.get().body().data = body.data() + got;
    parser.get().body().size = body.size() - got;
    {
      const CloseOnDone guard(ctx, stream);
      std::tie(ec, std::ignore) = co_await http::async_read(stream, buffer, parser, kAwait);
    }
    got = body.size() - parser.get().body().size;
    if (ec == http::error::need_buffer) continue;
    if (ec) {
      answer.body_error = OpFailure(ctx, ec, "read the answer's body", false);
      break;
    }
  }
  answer.body_too_large = got > body_limit;
  body.resize(std::min(got, body_limit));
  answer.body = std::move(body);
  co_return answer;
}

}  // namespace detail

HttpClient::HttpClient(Dialer dialer, HttpClientOptions options)
    : dialer_(std::move(dialer)), options_(options) {
  if (options_.timeout <= std::chrono::steady_clock::duration::zero()) {
    options_.timeout = std::chrono::seconds(15);
  }
}

Task<Result<HttpResponse>> HttpClient::Do(const base::Context& ctx, HttpRequest request) const {
  auto url = detail::ParseRequestURL(request.url);
  if (!url) co_return Fail(url.error());
  if (url->scheme != "http" && url->scheme != "https") {
    co_return Fail("the scheme {} is not HTTP", url->scheme);
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(options_.timeout);
  const base::Context bound = ctx.WithTimeout(
      options_.timeout,
      MakeFailure(FailureKind::kTimeout, fmt::format("no answer within {} ms", seconds.count())));
  auto stream = co_await detail::Dial(dialer_, bound, *url, nullptr);
  if (!stream) {
    bound.Cancel();
    co_return Fail(stream.error());
  }

  http::request<http::string_body, WipedFields> message;
  message.method_string(request.method);
  message.target(url->target);
  message.version(11);
  message.set(http::field::host, url->HostHeader());
  for (const auto& [name, value] : request.headers) message.set(name, value);
  for (const auto& [name, value] : request.secret_headers) message.set(name, value.View());
  const bool has_body = !request.body.empty() || request.method == "POST" ||
                        request.method == "PUT" || request.method == "PATCH";
  message.body() = std::move(request.body);
  if (has_body) message.prepare_payload();

  error_code ec;
  {
    const detail::CloseOnDone guard(bound, *stream);
    std::tie(ec, std::ignore) = co_await http::async_write(*stream, message, kAwait);
  }
  if (ec) {
    stream->Close();
    auto failure = detail::OpFailure(bound, ec, "send the request", false);
    bound.Cancel();
    co_return Fail(failure);
  }

  boost::beast::flat_buffer buffer;
  auto answer = co_await detail::ReadAnswer(bound, *stream, buffer, options_.header_limit,
                                            options_.body_limit, options_.read_body);
  stream->Close();
  bound.Cancel();
  if (!answer) co_return Fail(answer.error());
  if (const auto date = answer->Header("Date")) answer->date = ParseHttpDate(*date);
  co_return answer;
}

}  // namespace velmora::net
