#include "internal/net/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <cctype>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "internal/net/dial_internal.h"
#include "internal/net/http_wire.h"
#include "internal/net/read_ahead.h"
#include "internal/net/websocket_layers.h"

namespace velmora::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using base::Error;
using base::Fail;
using base::Result;
using base::Task;
using detail::AnyStream;
using detail::error_code;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

std::string AcceptFor(std::string_view key) {
  std::string input(key);
  input += kAcceptGuid;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  return detail::Base64({reinterpret_cast<const char*>(digest.data()), size});
}

bool HasToken(std::string_view list, std::string_view token) {
  std::size_t start = 0;
  while (start <= list.size()) {
    auto end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view item = list.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (std::ranges::equal(item, token, [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Beast's client insists on making the upgrade itself. We make the real one (with our limits,
// headers and the refused answer kept), then let Beast's handshake run against this layer, which
// swallows its request and answers it locally, followed by the bytes that came after the real
// answer. Once those are read it only passes bytes through, and the WebSocket drops it.
class ReplayImpl final : public detail::StreamImpl {
 public:
  ReplayImpl(AnyStream next, std::string leftover)
      : next_(std::move(next)), leftover_(std::move(leftover)) {}

  asio::any_io_executor Executor() override { return next_.get_executor(); }

  void ReadSome(const detail::MutableBuffers& buffers, detail::IoHandler handler) override {
    if (passing_) {
      next_.Impl()->ReadSome(buffers, std::move(handler));
      return;
    }
    if (reply_.empty()) reply_ = MakeReply();
    std::size_t n = 0;
    for (const auto& b : buffers) {
      const std::size_t take = std::min(b.size(), reply_.size() - at_);
      if (take == 0) break;
      std::memcpy(b.data(), reply_.data() + at_, take);
      at_ += take;
      n += take;
    }
    if (at_ == reply_.size()) passing_ = true;
    asio::post(Executor(), asio::append(std::move(handler), error_code{}, n));
  }

  void WriteSome(const detail::ConstBuffers& buffers, detail::IoHandler handler) override {
    // Beast sends its whole request before it reads the answer: every later write is a message,
    // even while bytes of the real answer wait to be read.
    if (!reply_.empty()) {
      next_.Impl()->WriteSome(buffers, std::move(handler));
      return;
    }
    std::size_t n = 0;
    for (const auto& b : buffers) {
      request_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    asio::post(Executor(), asio::append(std::move(handler), error_code{}, n));
  }

  void Close() override { next_.Close(); }

  // Everything it held has been read.
  bool Drained() const { return passing_; }

 private:
  std::string MakeReply() const {
    std::string key;
    constexpr std::string_view kName = "\r\nsec-websocket-key:";
    std::string lower = request_;
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto at = lower.find(kName);
    if (at != std::string::npos) {
      const auto start = at + kName.size();
      const auto end = request_.find("\r\n", start);
      key = request_.substr(start, end - start);
      std::erase(key, ' ');
    }
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           AcceptFor(key) + "\r\n\r\n" + leftover_;
  }

  AnyStream next_;
  std::string leftover_;
  std::string request_;
  std::string reply_;
  std::size_t at_ = 0;
  bool passing_ = false;
};

struct PongWaiter {
  explicit PongWaiter(const asio::any_io_executor& ex)
      : timer(ex, asio::steady_timer::time_point::max()) {}
  std::string payload;
  bool any = false;  // joined a ping whose frame was still queued: the next pong answers it
  bool answered = false;
  std::optional<Error> failed;
  asio::steady_timer timer;
};

Error RefusedError(HttpResponse answer, std::string why) {
  RefusedUpgrade refused{answer.status, std::move(answer.headers), std::move(answer.body)};
  return Error::WithPayload(std::move(why), std::move(refused));
}

}  // namespace

struct WebSocket::Impl {
  Impl(AnyStream bottom, AnyStream ahead, std::shared_ptr<ReplayImpl> handshake)
      : stream(std::move(bottom)),
        read_ahead(std::move(ahead)),
        ws(AnyStream(handshake)),
        replay(std::move(handshake)),
        unbounded(base::Context::Background(stream.get_executor())) {}

  AnyStream stream;      // the connection at the bottom, for cuts
  AnyStream read_ahead;  // over stream; what the framing reads once the handshake is done
  websocket::stream<AnyStream, false> ws;
  std::shared_ptr<ReplayImpl> replay;  // under ws until it has passed on all it held
  const base::Context unbounded;       // reads the failures of the operations without a bound
  std::atomic<bool> cut{false};
  Headers answer;
  std::function<void(std::string_view)> on_ping, on_pong;
  std::optional<int> peer_code;
  std::uint64_t ping_seq = 0;
  bool ping_queued = false;
  std::vector<std::shared_ptr<PongWaiter>> waiters;

  void OnControl(websocket::frame_type kind, std::string_view payload) {
    switch (kind) {
      case websocket::frame_type::ping:
        if (on_ping) on_ping(payload);
        break;
      case websocket::frame_type::pong:
        if (on_pong) on_pong(payload);
        for (const auto& waiter : waiters) {
          if (waiter->any || waiter->payload == payload) {
            waiter->answered = true;
            waiter->timer.cancel();
          }
        }
        break;
      case websocket::frame_type::close:
        peer_code = static_cast<int>(ws.reason().code);
        break;
    }
  }

  // Puts the connection itself under the framing once the handshake's layer has nothing left, so
  // that no message passes through it. Called between reads.
  void DropReplay() {
    if (replay && replay->Drained()) {
      ws.next_layer() = read_ahead;
      replay.reset();
    }
  }

  // ctx is the operation's bound; none for the operations that only a cut ends.
  Error OpError(const base::Context* ctx, const error_code& ec, std::string_view what) const {
    if (ctx == nullptr && cut.load()) return ErrWebSocketClosed;
    return detail::OpFailure(ctx != nullptr ? *ctx : unbounded, ec, what, false);
  }

  Error ReadFailure(const base::Context* ctx, const error_code& ec) {
    if (ec == websocket::error::closed) {
      const int code = static_cast<int>(ws.reason().code);
      peer_code = code;
      return Error::WithPayload(fmt::format("the peer closed the WebSocket (close {})", code),
                                PeerClose{code, std::string(ws.reason().reason.c_str())});
    }
    if (ec == websocket::error::message_too_big) return ErrMessageTooLarge;
    return OpError(ctx, ec, "read from the WebSocket");
  }

  Task<Result<WsRead>> ReadInto(const base::Context* ctx, std::span<char> buffer);
  Task<Result<void>> Write(const base::Context* ctx, WsType type, std::string_view data);
};

namespace detail {

// The module's tests look at the layers under the framing.
struct WebSocketAccess {
  static WebSocket::Impl& Of(WebSocket& ws) { return *ws.impl_; }
};

AnyStream& FramedStream(WebSocket& ws) { return WebSocketAccess::Of(ws).ws.next_layer(); }
const AnyStream& BottomStream(WebSocket& ws) { return WebSocketAccess::Of(ws).stream; }

}  // namespace detail

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::WebSocket(WebSocket&&) noexcept = default;
WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
  if (this != &other) {
    Cut();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
WebSocket::~WebSocket() { Cut(); }

Task<Result<WebSocket>> WebSocket::Dial(const base::Context& ctx, const Dialer& dialer,
                                        std::string url, WebSocketOptions options) {
  auto parsed = detail::ParseRequestURL(url);
  if (!parsed) co_return Fail(parsed.error());
  if (parsed->scheme != "ws" && parsed->scheme != "wss") {
    co_return Fail("the scheme {} is not a WebSocket's", parsed->scheme);
  }
  auto stream = co_await detail::Dial(dialer, ctx, *parsed, options.raw.get());
  if (!stream) co_return Fail(stream.error());

  std::array<unsigned char, 16> nonce{};
  RAND_bytes(nonce.data(), static_cast<int>(nonce.size()));
  const std::string key = detail::Base64({reinterpret_cast<const char*>(nonce.data()), 16});
  http::request<http::empty_body> upgrade{http::verb::get, parsed->target, 11};
  upgrade.set(http::field::host, parsed->HostHeader());
  upgrade.set(http::field::upgrade, "websocket");
  upgrade.set(http::field::connection, "Upgrade");
  upgrade.set(http::field::sec_websocket_key, key);
  upgrade.set(http::field::sec_websocket_version, "13");
  for (const auto& [name, value] : options.headers) upgrade.set(name, value);

  error_code ec;
  {
    const detail::CloseOnDone guard(ctx, *stream);
    std::tie(ec, std::ignore) = co_await http::async_write(*stream, upgrade, kAwait);
  }
  if (ec) {
    stream->Close();
    co_return Fail(detail::OpFailure(ctx, ec, "send the WebSocket upgrade", false));
  }
  beast::flat_buffer buffer;
  auto answer = co_await detail::ReadAnswer(ctx, *stream, buffer, options.header_limit,
                                            options.refused_body_limit, options.read_refused_body);
  if (!answer) {
    stream->Close();
    co_return Fail(answer.error());
  }
  if (answer->status != 101) {
    stream->Close();
    const int status = answer->status;
    co_return Fail(RefusedError(std::move(*answer),
                                fmt::format("the server refused the WebSocket (HTTP {})", status)));
  }
  const auto accept = HeaderValue(answer->headers, "Sec-WebSocket-Accept");
  std::string_view fault;
  if (!HasToken(HeaderValue(answer->headers, "Upgrade").value_or(""), "websocket") ||
      !HasToken(HeaderValue(answer->headers, "Connection").value_or(""), "upgrade")) {
    fault = "no upgrade to websocket";
  } else if (!accept || *accept != AcceptFor(key)) {
    fault = "a wrong Sec-WebSocket-Accept";
  } else if (HeaderValue(answer->headers, "Sec-WebSocket-Extensions")) {
    fault = "an extension that was not offered";
  }
  if (!fault.empty()) {
    stream->Close();
    co_return Fail(
        RefusedError(std::move(*answer), fmt::format("the server's upgrade answer has {}", fault)));
  }

  std::string leftover(static_cast<const char*>(buffer.data().data()), buffer.size());
  AnyStream ahead(std::make_shared<detail::ReadAhead>(*stream));
  auto impl = std::make_shared<Impl>(*stream, ahead,
                                     std::make_shared<ReplayImpl>(ahead, std::move(leftover)));
  impl->answer = std::move(answer->headers);
  impl->on_ping = std::move(options.on_ping);
  impl->on_pong = std::move(options.on_pong);
  impl->ws.auto_fragment(false);
  impl->ws.control_callback(
      [raw = impl.get()](websocket::frame_type kind, beast::string_view payload) {
        raw->OnControl(kind, std::string_view(payload.data(), payload.size()));
      });
  std::tie(ec) = co_await impl->ws.async_handshake(parsed->HostHeader(), parsed->target, kAwait);
  if (ec) {
    stream->Close();
    co_return Fail("the WebSocket could not start: {}", ec.message());
  }
  impl->DropReplay();
  co_return WebSocket(std::move(impl));
}

const Headers& WebSocket::AnswerHeaders() const { return impl_->answer; }

void WebSocket::SetReadLimit(std::size_t bytes) { impl_->ws.read_message_max(bytes); }

void WebSocket::SetWriteBuffer(std::size_t bytes) {
  impl_->ws.write_buffer_bytes(std::max<std::size_t>(bytes, 8));
}

Task<Result<WsMessage>> WebSocket::Read(const base::Context& ctx) {
  const std::shared_ptr<Impl> impl = impl_;
  impl->DropReplay();
  beast::flat_buffer buffer;
  error_code ec;
  {
    const detail::CloseOnDone guard(ctx, impl->stream);
    std::tie(ec, std::ignore) = co_await impl->ws.async_read(buffer, kAwait);
  }
  if (ec) co_return Fail(impl->ReadFailure(&ctx, ec));
  WsMessage message;
  message.type = impl->ws.got_text() ? WsType::kText : WsType::kBinary;
  message.data.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
  co_return message;
}

Task<Result<WsRead>> WebSocket::ReadInto(const base::Context& ctx, std::span<char> buffer) {
  const std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->ReadInto(&ctx, buffer);
}

Task<Result<WsRead>> WebSocket::ReadInto(std::span<char> buffer) {
  const std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->ReadInto(nullptr, buffer);
}

Task<Result<WsRead>> WebSocket::Impl::ReadInto(const base::Context* ctx, std::span<char> buffer) {
  DropReplay();
  std::size_t filled = 0;
  bool over = false;
  bool started = false;
  // Once the buffer is full, one more byte tells a message of exactly its size from a longer one.
  std::array<char, 1> probe{};
  error_code ec;
  {
    std::optional<detail::CloseOnDone> guard;
    if (ctx != nullptr) guard.emplace(*ctx, stream);
    // Each read offers all the room that is left, so a frame's payload comes in as few reads as
    // the connection delivers it in. Beast counts a message as done before its first frame, hence
    // `started`.
    while (!ec && !over && (!started || !ws.is_message_done())) {
      const bool room = filled < buffer.size();
      const asio::mutable_buffer into =
          room ? asio::buffer(buffer.data() + filled, buffer.size() - filled) : asio::buffer(probe);
      auto [read_ec, n] = co_await ws.async_read_some(into, kAwait);
      started = true;
      ec = read_ec;
      if (room) {
        filled += n;
      } else {
        over = n > 0;
      }
    }
  }
  if (ec) co_return Fail(ReadFailure(ctx, ec));
  const WsType type = ws.got_text() ? WsType::kText : WsType::kBinary;
  if (over) {
    co_return Fail(Error::WithPayload(
        fmt::format("a WebSocket message larger than the buffer of {} bytes", buffer.size()),
        MessageOverBuffer{type}, {ErrMessageTooLarge}));
  }
  co_return WsRead{type, filled};
}

Task<Result<void>> WebSocket::Write(const base::Context& ctx, WsType type, std::string_view data) {
  const std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->Write(&ctx, type, data);
}

Task<Result<void>> WebSocket::Write(WsType type, std::string_view data) {
  const std::shared_ptr<Impl> impl = impl_;
  co_return co_await impl->Write(nullptr, type, data);
}

Task<Result<void>> WebSocket::Impl::Write(const base::Context* ctx, WsType type,
                                          std::string_view data) {
  ws.binary(type == WsType::kBinary);
  error_code ec;
  {
    std::optional<detail::CloseOnDone> guard;
    if (ctx != nullptr) guard.emplace(*ctx, stream);
    std::tie(ec, std::ignore) = co_await ws.async_write(asio::buffer(data), kAwait);
  }
  if (ec) co_return Fail(OpError(ctx, ec, "write to the WebSocket"));
  co_return Result<void>{};
}

Task<Result<void>> WebSocket::Ping(const base::Context& ctx) {
  const std::shared_ptr<Impl> impl = impl_;
  auto waiter = std::make_shared<PongWaiter>(impl->stream.get_executor());
  if (impl->ping_queued) {
    waiter->any = true;
  } else {
    waiter->payload = std::to_string(++impl->ping_seq);
    impl->ping_queued = true;
    asio::co_spawn(
        impl->stream.get_executor(),
        [impl, payload = waiter->payload]() -> Task<void> {
          auto [ec] = co_await impl->ws.async_ping(websocket::ping_data(payload.c_str()), kAwait);
          impl->ping_queued = false;
          if (!ec) co_return;
          for (const auto& w : impl->waiters) {
            if (w->payload == payload || w->any) {
              w->failed = Error(fmt::format("send a ping: {}", ec.message()));
              w->timer.cancel();
            }
          }
        },
        asio::detached);
  }
  impl->waiters.push_back(waiter);
  {
    const auto registration = ctx.OnDone([waiter] { waiter->timer.cancel(); });
    if (!waiter->answered && !waiter->failed) co_await waiter->timer.async_wait(kAwait);
  }
  std::erase(impl->waiters, waiter);
  if (waiter->answered) co_return Result<void>{};
  if (waiter->failed) co_return Fail(*waiter->failed);
  co_return Fail(ctx.Cause().value_or(ErrWebSocketClosed));
}

Task<Result<void>> WebSocket::Close(const base::Context& ctx, int code, std::string_view reason) {
  const std::shared_ptr<Impl> impl = impl_;
  websocket::close_reason close(static_cast<websocket::close_code>(code), reason.substr(0, 123));
  error_code ec;
  {
    const detail::CloseOnDone guard(ctx, impl->stream);
    std::tie(ec) = co_await impl->ws.async_close(close, kAwait);
  }
  impl->stream.Close();
  if (ec && ec != websocket::error::closed) {
    co_return Fail(detail::OpFailure(ctx, ec, "close the WebSocket", false));
  }
  co_return Result<void>{};
}

void WebSocket::Cut() {
  if (!impl_) return;
  impl_->cut = true;
  impl_->stream.Close();
}

std::optional<int> WebSocket::PeerCloseCode() const { return impl_->peer_code; }

}  // namespace velmora::net
