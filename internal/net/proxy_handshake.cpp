#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "internal/net/dial_internal.h"

namespace velmora::net::detail {

namespace http = boost::beast::http;
using base::Error;
using base::Fail;
using base::Result;
using base::Task;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kProxyHeaderLimit = 16384;

Task<Result<void>> WriteAll(const base::Context& ctx, AnyStream& stream, std::string_view bytes,
                            std::string_view what) {
  const CloseOnDone guard(ctx, stream);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes), kAwait);
  if (ec) co_return Fail(OpFailure(ctx, ec, what, true));
  co_return Result<void>{};
}

Task<Result<void>> ReadExactly(const base::Context& ctx, AnyStream& stream, void* data,
                               std::size_t size, std::string_view what) {
  const CloseOnDone guard(ctx, stream);
  auto [ec, n] = co_await asio::async_read(stream, asio::buffer(data, size), kAwait);
  if (ec) co_return Fail(OpFailure(ctx, ec, what, true));
  co_return Result<void>{};
}

std::string_view SocksReplyText(std::uint8_t code) {
  switch (code) {
    case 1:
      return "general failure";
    case 2:
      return "connection not allowed by its rules";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return "unknown failure";
  }
}

}  // namespace

Task<Result<void>> HttpConnect(const base::Context& ctx, AnyStream& stream,
                               const std::string& authority, const ProxyLogin& login) {
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (login.given) {
    std::string pair(login.user.View());
    pair += ':';
    pair += login.password.View();
    std::string encoded = Base64(pair);
    request += "Proxy-Authorization: Basic " + encoded + "\r\n";
    base::Wipe(pair);
    base::Wipe(encoded);
  }
  request += "\r\n";
  auto written = co_await WriteAll(ctx, stream, request, "send CONNECT to the proxy");
  base::Wipe(request);
  if (!written) co_return written;

  boost::beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(kProxyHeaderLimit);
  error_code ec;
  {
    const CloseOnDone guard(ctx, stream);
    std::tie(ec, std::ignore) = co_await http::async_read_header(stream, buffer, parser, kAwait);
  }
  if (ec) co_return Fail(OpFailure(ctx, ec, "read the proxy's answer to CONNECT", true));
  const auto& answer = parser.get();
  const int status = static_cast<int>(answer.result_int());
  const std::string line = std::to_string(status) + " " + std::string(answer.reason());
  // 407 is the standard answer; some proxies (tinyproxy among them) answer CONNECT with 401.
  if (status == 407 || status == 401) {
    co_return Fail(MakeFailure(
        FailureKind::kProxyAuth,
        "the proxy refused the tunnel: " + line +
            (login.given ? " (the login was not accepted)" : " (Proxy Authentication Required)"),
        status));
  }
  if (status < 200 || status > 299) {
    co_return Fail(
        MakeFailure(FailureKind::kProxy, "the proxy refused the tunnel: " + line, status));
  }
  if (buffer.size() != 0) {
    co_return Fail(
        MakeFailure(FailureKind::kProxy, "the proxy sent data before the tunnel was used", status));
  }
  co_return Result<void>{};
}

Task<Result<void>> Socks5Connect(const base::Context& ctx, AnyStream& stream,
                                 const std::string& host, std::uint16_t port,
                                 const ProxyLogin& login) {
  constexpr std::uint8_t kVersion = 5, kNoAuth = 0, kUserPass = 2, kNoMethod = 0xFF;
  std::vector<std::uint8_t> greeting = {kVersion, 1, kNoAuth};
  if (login.given) greeting = {kVersion, 2, kNoAuth, kUserPass};
  auto step = co_await WriteAll(ctx, stream,
                                {reinterpret_cast<const char*>(greeting.data()), greeting.size()},
                                "greet the SOCKS proxy");
  if (!step) co_return step;
  std::array<std::uint8_t, 2> choice{};
  step = co_await ReadExactly(ctx, stream, choice.data(), choice.size(),
                              "read the SOCKS proxy's greeting");
  if (!step) co_return step;
  if (choice[0] != kVersion) {
    co_return Fail(MakeFailure(FailureKind::kProxy, "the proxy does not speak SOCKS5"));
  }
  if (choice[1] == kNoMethod || (choice[1] == kUserPass && !login.given)) {
    co_return Fail(MakeFailure(FailureKind::kProxyAuth,
                               login.given ? "the SOCKS proxy accepts none of our login methods"
                                           : "the SOCKS proxy asks for a user name and password"));
  }
  if (choice[1] == kUserPass) {
    if (login.user.Size() > 255 || login.password.Size() > 255) {
      co_return Fail(MakeFailure(FailureKind::kProxyAuth,
                                 "the proxy's user name or password is longer than 255 bytes"));
    }
    std::string auth;
    auth.push_back(1);
    auth.push_back(static_cast<char>(login.user.Size()));
    auth += login.user.View();
    auth.push_back(static_cast<char>(login.password.Size()));
    auth += login.password.View();
    step = co_await WriteAll(ctx, stream, auth, "log in to the SOCKS proxy");
    base::Wipe(auth);
    if (!step) co_return step;
    std::array<std::uint8_t, 2> status{};
    step = co_await ReadExactly(ctx, stream, status.data(), status.size(),
                                "read the SOCKS proxy's login answer");
    if (!step) co_return step;
    if (status[1] != 0) {
      co_return Fail(MakeFailure(FailureKind::kProxyAuth,
                                 "the SOCKS proxy did not accept the user name and password"));
    }
  } else if (choice[1] != kNoAuth) {
    co_return Fail(MakeFailure(FailureKind::kProxy, "the SOCKS proxy chose an unknown method"));
  }

  std::vector<std::uint8_t> request = {kVersion, 1, 0};
  error_code ec;
  const auto ip = asio::ip::make_address(host, ec);
  if (!ec && ip.is_v4()) {
    request.push_back(1);
    for (const auto b : ip.to_v4().to_bytes()) request.push_back(b);
  } else if (!ec) {
    request.push_back(4);
    for (const auto b : ip.to_v6().to_bytes()) request.push_back(b);
  } else {
    if (host.size() > 255) {
      co_return Fail(MakeFailure(FailureKind::kProxy, "the host name is too long for SOCKS"));
    }
    request.push_back(3);
    request.push_back(static_cast<std::uint8_t>(host.size()));
    request.insert(request.end(), host.begin(), host.end());
  }
  request.push_back(static_cast<std::uint8_t>(port >> 8));
  request.push_back(static_cast<std::uint8_t>(port & 0xFF));
  step = co_await WriteAll(ctx, stream,
                           {reinterpret_cast<const char*>(request.data()), request.size()},
                           "ask the SOCKS proxy for a connection");
  if (!step) co_return step;

  std::array<std::uint8_t, 5> head{};  // version, reply, reserved, address type, first byte
  step =
      co_await ReadExactly(ctx, stream, head.data(), head.size(), "read the SOCKS proxy's answer");
  if (!step) co_return step;
  if (head[1] != 0) {
    co_return Fail(MakeFailure(FailureKind::kProxy, "the SOCKS proxy could not connect: " +
                                                        std::string(SocksReplyText(head[1]))));
  }
  std::size_t rest = 0;  // the bound address after its first byte, then the port
  switch (head[3]) {
    case 1:
      rest = 3 + 2;
      break;
    case 4:
      rest = 15 + 2;
      break;
    case 3:
      rest = std::size_t{head[4]} + 2;
      break;
    default:
      co_return Fail(MakeFailure(FailureKind::kProxy, "the SOCKS proxy's answer is not valid"));
  }
  std::vector<std::uint8_t> tail(rest);
  co_return co_await ReadExactly(ctx, stream, tail.data(), tail.size(),
                                 "read the SOCKS proxy's answer");
}

}  // namespace velmora::net::detail
