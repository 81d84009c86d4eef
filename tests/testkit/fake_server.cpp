#include "tests/testkit/fake_server.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <map>
#include <mutex>
#include <thread>
#include <type_traits>

#include "tests/testkit/listener.h"

namespace velmora::testkit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Task;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
using TlsStream = ssl::stream<tcp::socket>;

template <typename S>
constexpr bool kIsTls = std::is_same_v<S, TlsStream>;

template <typename S>
class WsPeerImpl final : public WsPeer {
 public:
  WsPeerImpl(websocket::stream<S>& ws, RecordedRequest request)
      : ws_(ws), request_(std::move(request)) {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      const std::lock_guard lock(mu_);
      if (kind == websocket::frame_type::ping) pings_.emplace_back(payload);
      if (kind == websocket::frame_type::pong) pongs_.emplace_back(payload);
      if (kind == websocket::frame_type::close) close_code_ = ws_.reason().code;
    });
  }

  const RecordedRequest& Request() const override { return request_; }

  Task<std::optional<net::WsMessage>> Read() override {
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_.async_read(buffer, kAwait);
    if (ec) {
      if (ec == websocket::error::closed) {
        const std::lock_guard lock(mu_);
        close_code_ = ws_.reason().code;
      }
      co_return std::nullopt;
    }
    net::WsMessage message;
    message.type = ws_.got_text() ? net::WsType::kText : net::WsType::kBinary;
    message.data = beast::buffers_to_string(buffer.data());
    co_return message;
  }

  Task<bool> Send(net::WsType type, std::string data) override {
    co_return co_await SendFrom(type, data);
  }

  Task<bool> SendFrom(net::WsType type, std::string_view data) override {
    ws_.binary(type == net::WsType::kBinary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kAwait);
    co_return !ec;
  }

  Task<std::optional<std::size_t>> ReadSome(std::span<char> buffer) override {
    auto [ec, n] = co_await ws_.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
    if (ec) {
      if (ec == websocket::error::closed) {
        const std::lock_guard lock(mu_);
        close_code_ = ws_.reason().code;
      }
      co_return std::nullopt;
    }
    co_return n;
  }

  void SetFragment(std::size_t bytes) override {
    ws_.auto_fragment(bytes != 0);
    if (bytes != 0) ws_.write_buffer_bytes(std::max<std::size_t>(bytes, 8));
  }

  Task<bool> Ping(std::string payload) override {
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(payload.c_str()), kAwait);
    co_return !ec;
  }

  Task<void> Close(int code, std::string reason) override {
    co_await ws_.async_close(
        websocket::close_reason(static_cast<websocket::close_code>(code), reason), kAwait);
  }

  void Cut() override {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  Task<void> Sleep(std::chrono::milliseconds time) override {
    asio::steady_timer timer(ws_.get_executor(), time);
    co_await timer.async_wait(kAwait);
  }

  std::optional<int> ClientCloseCode() const override {
    const std::lock_guard lock(mu_);
    return close_code_;
  }
  std::vector<std::string> PingsSeen() const override {
    const std::lock_guard lock(mu_);
    return pings_;
  }
  std::vector<std::string> PongsSeen() const override {
    const std::lock_guard lock(mu_);
    return pongs_;
  }

 private:
  websocket::stream<S>& ws_;
  RecordedRequest request_;
  mutable std::mutex mu_;
  std::vector<std::string> pings_, pongs_;
  std::optional<int> close_code_;
};

std::string RawAnswer(const ScriptedAnswer& answer) {
  std::string reason = answer.reason;
  if (reason.empty()) {
    reason = std::string(http::obsolete_reason(static_cast<http::status>(answer.status)));
  }
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
  if (!answer.content_type.empty()) out += "Content-Type: " + answer.content_type + "\r\n";
  if (answer.date) out += "Date: " + *answer.date + "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  if (!answer.no_length) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += answer.body;
  return out;
}

}  // namespace

struct FakeServer::Impl : detail::Listener {
  mutable std::mutex mu;
  std::map<std::string, ScriptedAnswer> answers;  // guarded by mu
  std::map<std::string, WsEndpoint> endpoints;    // guarded by mu
  std::map<std::string, HttpHandler> handlers;    // guarded by mu
  std::vector<RecordedRequest> requests;          // guarded by mu
  int connections = 0;                            // guarded by mu

  Task<void> AcceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kAwait);
      if (ec) co_return;
      {
        const std::lock_guard lock(mu);
        ++connections;
      }
      if (tls) {
        asio::co_spawn(io, Session(TlsStream(std::move(socket), *tls)), asio::detached);
      } else {
        asio::co_spawn(io, Session(std::move(socket)), asio::detached);
      }
    }
  }

  template <typename S>
  Task<void> Session(S stream) {
    if constexpr (kIsTls<S>) {
      auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
      if (ec) co_return;
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [ec, n] = co_await http::async_read(stream, buffer, request, kAwait);
    if (ec) co_return;
    RecordedRequest record;
    record.method = std::string(request.method_string());
    record.target = std::string(request.target());
    for (const auto& field : request) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record.body = request.body();
    const std::string path = record.target.substr(0, record.target.find('?'));
    std::optional<ScriptedAnswer> answer;
    std::optional<WsEndpoint> endpoint;
    HttpHandler handler;
    {
      const std::lock_guard lock(mu);
      requests.push_back(record);
      if (const auto it = answers.find(path); it != answers.end()) answer = it->second;
      if (const auto it = endpoints.find(path); it != endpoints.end()) endpoint = it->second;
      if (const auto it = handlers.find(path); it != handlers.end()) handler = it->second;
    }
    // Outside the lock, so a handler may set answers and handlers itself.
    if (!answer && handler) answer = handler(record);
    if (!answer && endpoint && websocket::is_upgrade(request)) {
      co_await RunWebSocket(std::move(stream), request, std::move(*endpoint), std::move(record));
      co_return;
    }
    if (!answer) {
      answer.emplace();
      answer->status = 404;
      answer->content_type = "text/plain";
      answer->body = "not found";
    }
    if (answer->delay.count() > 0) {
      asio::steady_timer timer(io, answer->delay);
      co_await timer.async_wait(kAwait);
    }
    const std::string raw = RawAnswer(*answer);
    co_await asio::async_write(stream, asio::buffer(raw), kAwait);
    if constexpr (kIsTls<S>) co_await stream.async_shutdown(kAwait);
    beast::error_code ignored;
    beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
  }

  template <typename S>
  Task<void> RunWebSocket(S stream, const http::request<http::string_body>& request,
                          WsEndpoint endpoint, RecordedRequest record) {
    websocket::stream<S> ws(std::move(stream));
    ws.set_option(websocket::stream_base::decorator(
        [headers = endpoint.answer_headers](websocket::response_type& response) {
          for (const auto& [name, value] : headers) response.set(name, value);
        }));
    auto [ec] = co_await ws.async_accept(request, kAwait);
    if (ec) co_return;
    WsPeerImpl<S> peer(ws, std::move(record));
    co_await endpoint.handler(peer);
    peer.Cut();
  }
};

FakeServer::FakeServer(std::optional<CertKey> cert) : impl_(std::make_shared<Impl>()) {
  impl_->Start(cert, impl_->AcceptLoop());
}

FakeServer::~FakeServer() { impl_->Stop(); }

std::uint16_t FakeServer::port() const { return impl_->port; }

std::string FakeServer::Url(std::string_view path) const {
  return impl_->Base("http", "https") + std::string(path);
}

std::string FakeServer::WsUrl(std::string_view path) const {
  return impl_->Base("ws", "wss") + std::string(path);
}

void FakeServer::Answer(const std::string& path, ScriptedAnswer answer) {
  const std::lock_guard lock(impl_->mu);
  impl_->answers[path] = std::move(answer);
}

void FakeServer::WebSocket(const std::string& path, WsEndpoint endpoint) {
  const std::lock_guard lock(impl_->mu);
  impl_->endpoints[path] = std::move(endpoint);
}

void FakeServer::Handle(const std::string& path, HttpHandler handler) {
  const std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(handler);
}

std::vector<RecordedRequest> FakeServer::Requests() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

int FakeServer::Connections() const {
  const std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

}  // namespace velmora::testkit
