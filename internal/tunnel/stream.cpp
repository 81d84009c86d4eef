#include "internal/tunnel/stream.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "internal/base/async.h"
#include "internal/tunnel/ending.h"
#include "internal/tunnel/messages.h"

namespace velmora::tunnel {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::Result;
using base::Task;
using std::chrono::steady_clock;

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
}  // namespace

Task<void> closeWS(net::WebSocket& ws, net::RawConns& raw, int code, std::string_view reason,
                   Duration wait) {
  const auto executor = co_await asio::this_coro::executor;
  const Context bound = Context::Background(executor).WithTimeout(wait);
  // A close that gets no answer in time is cut by the WebSocket layer.
  (void)co_await ws.Close(bound, code, reason);
  raw.Close();
}

Task<int> stream::closeAndCut() {
  int code = 0;
  std::string reason;
  {
    const std::lock_guard lock(mu_);
    code = code_;
    reason = reason_;
  }
  if (code != 0) co_await closeWS(*c, *raw, code, reason, t->t_.CloseWait);
  forceCtx.Cancel();
  c->Cut();
  raw->Close();
  co_return code;
}

stream::stream(Tunnel* tunnel, log::Logger logger, std::optional<LocalConn> local, Screen screen,
               std::string id, std::string viewer, bool media, const Context& runCtx)
    : t(tunnel),
      log(std::move(logger)),
      endCtx(runCtx.WithCancel()),
      // Outlives the run's end, so that the close handshake is not cut short.
      forceCtx(Context::Background(runCtx.GetExecutor()).WithCancel()),
      local_(std::move(local)),
      started_(steady_clock::now()),
      screen_(std::move(screen)),
      id_(std::move(id)),
      viewer_(std::move(viewer)),
      media_(media) {
  seen();
}

int64_t stream::nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             steady_clock::now().time_since_epoch())
      .count();
}

void stream::seen() { lastSeen_.store(nowNanos()); }

void stream::pong() {
  seen();
  path_.pong();
}

bool stream::busy() const {
  if (readHeld_.load()) return true;
  const int64_t since = writeSince_.load();
  return since != 0 && Duration(nowNanos() - since) < t->t_.WriteBusy;
}

bool stream::end(int code, std::string_view reason, std::string_view cause,
                 std::optional<Error> endCause) {
  {
    const std::lock_guard lock(mu_);
    if (ended_) return false;
    ended_ = true;
    code_ = code;
    reason_ = reason;
    cause_ = cause;
  }
  endCtx.Cancel(endCause.value_or(base::ErrCanceled));
  return true;
}

void stream::peerEnd(const Error& err) {
  if (endCtx.Done()) return;
  const auto* close = base::As<net::PeerClose>(err);
  const int code = close != nullptr ? close->code : -1;
  std::string_view cause = kCauseClosedByServer;
  std::optional<Error> endCause;
  if (code == kCloseSilence) {
    cause = kCausePathSilent;
    endCause = ErrPathSilent;
  } else if (code == -1) {
    cause = kCauseConnectionLost;
    if (media_) endCause = ErrPathSilent;
  }
  {
    const std::lock_guard lock(mu_);
    if (ended_) return;
    peerClosed_ = code;
  }
  end(0, "", cause, endCause);
}

Task<Result<void>> stream::write(const Context& ctx, net::WsType type, std::string_view bytes) {
  writeSince_.store(nowNanos());
  auto result = co_await c->Write(ctx, type, bytes);
  writeSince_.store(0);
  co_return result;
}

Task<Result<void>> stream::write(net::WsType type, std::string_view bytes) {
  writeSince_.store(nowNanos());
  auto result = co_await c->Write(type, bytes);
  writeSince_.store(0);
  co_return result;
}

Task<Result<void>> stream::writeWatch() {
  const Duration bound = t->t_.StreamDead;
  for (;;) {
    const int64_t since = writeSince_.load();
    const int64_t now = nowNanos();
    if (since != 0 && Duration(now - since) >= bound) {
      end(0, "", kCauseConnectionLost);
      c->Cut();
      co_return Result<void>{};
    }
    // A send that begins while this waits has its bound later than the wake-up.
    const Duration wait = since != 0 ? bound - Duration(now - since) : bound;
    const auto slept = co_await base::Sleep(forceCtx, wait);
    if (!slept) co_return Result<void>{};
  }
}

Task<void> stream::run() {
  const auto self = shared_from_this();
  const auto executor = co_await asio::this_coro::executor;
  // The stream's tasks end through the end and force signals, not through a context of their own;
  // reads and writes have no bound of their own: the force signal cuts the connection under them.
  const Context never = Context::Background(executor);
  const auto cutOnForce = forceCtx.OnDone([self] { self->c->Cut(); });
  base::WaitGroup tasks;
  const auto start = [&](Task<Result<void>> (stream::*body)()) {
    tasks.Add();
    base::Spawn(
        executor, never, [self, body](const Context&) { return ((*self).*body)(); },
        [&tasks](Result<void>) { tasks.Done(); });
  };
  // Every message towards the server leaves in one piece.
  c->SetWriteBuffer(kLocalReadChunk);
  start(&stream::writeWatch);

  // The ready frame, with the screen password; its bytes are wiped when the Secret goes.
  bool failed = false;
  bool cancelled = false;
  {
    const base::Secret frame = readyFrame(screen_.Protocol, screen_.Password, screen_.Username);
    if (endCtx.Done()) {
      cancelled = true;
    } else {
      const auto sent = co_await write(net::WsType::kText, frame.View());
      failed = !sent.has_value();
    }
  }
  if (failed) end(0, "", kCauseConnectionLost);

  bool opened = false;
  steady_clock::time_point openedAt;
  if (!failed && !cancelled) {
    log.Info("stream open");
    if (t->o_.ScreenSessions) t->o_.ScreenSessions->StreamOpened(screen_.Method);
    opened = true;
    openedAt = steady_clock::now();
    for (auto body : {&stream::fromLocal, &stream::toLocal, &stream::keepAlive}) start(body);
  }

  co_await endCtx.Wait();
  end(kCloseNormal, "", "shutdown");
  if (local_) {
    boost::system::error_code ignored;
    local_->close(ignored);
  }
  const int code = co_await closeAndCut();
  co_await tasks.Wait();

  std::string cause;
  int peerClosed = 0;
  {
    const std::lock_guard lock(mu_);
    cause = cause_;
    peerClosed = peerClosed_;
  }
  const auto stood = steady_clock::now() - started_;
  log.Info("stream closed",
           {{"cause", cause},
            {"close_code", code},
            {"peer_close_code", peerClosed},
            {"bytes_to_server", toServer_.load()},
            {"bytes_from_server", fromServer_.load()},
            {"seconds", std::chrono::duration_cast<std::chrono::seconds>(stood).count()}});
  if (opened && t->o_.ScreenSessions) {
    const std::chrono::duration<double> open_for = steady_clock::now() - openedAt;
    t->o_.ScreenSessions->StreamClosed(screen_.Method, toServer_.load(), open_for.count());
  }
}

Task<Result<void>> stream::fromLocal() {
  std::vector<char> buffer(kLocalReadChunk);
  for (;;) {
    auto [ec, n] = co_await local_->async_read_some(asio::buffer(buffer), kAwait);
    if (n > 0) {
      const auto sent = co_await write(net::WsType::kBinary, std::string_view(buffer.data(), n));
      if (!sent) {
        end(0, "", kCauseConnectionLost);
        co_return Result<void>{};
      }
      toServer_.fetch_add(static_cast<int64_t>(n));
    }
    if (ec) {
      end(kCloseNormal, "", "local_closed");
      co_return Result<void>{};
    }
  }
}

Task<Result<void>> stream::toLocal() {
  // One byte over the largest relayed message, so that a longer one shows without reading it all.
  constexpr std::size_t kSize = kStreamMaxMessage + 1;
  const auto buffer = std::make_unique_for_overwrite<char[]>(kSize);
  const std::span<char> room(buffer.get(), kSize);
  for (;;) {
    auto message = co_await c->ReadInto(room);
    const auto* over = message ? nullptr : base::As<net::MessageOverBuffer>(message.error());
    if (!message && over == nullptr) {
      peerEnd(message.error());
      co_return Result<void>{};
    }
    seen();
    const net::WsType type = message ? message->type : over->type;
    if (type == net::WsType::kText || over != nullptr || message->size > kStreamMaxMessage) {
      log.Info("protocol_violation",
               {{"detail", type == net::WsType::kText ? "text_frame" : "frame_too_large"}});
      end(kCloseViolation, kCauseProtocolViolation, kCauseProtocolViolation);
      co_return Result<void>{};
    }
    if (message->size == 0) continue;
    auto [ec, n] =
        co_await asio::async_write(*local_, asio::buffer(room.data(), message->size), kAwait);
    if (ec) {
      end(kCloseNormal, "", "local_closed");
      co_return Result<void>{};
    }
    fromServer_.fetch_add(static_cast<int64_t>(n));
  }
}

Task<Result<void>> stream::keepAlive() {
  const Timings& tm = t->t_;
  auto next = steady_clock::now() + tm.StreamPing;
  for (;;) {
    const auto slept = co_await base::Sleep(endCtx, next - steady_clock::now());
    if (!slept) co_return Result<void>{};
    next += tm.StreamPing;
    if (Duration(nowNanos() - lastSeen_.load()) >= tm.StreamDead) {
      log.Info("stream timed out", {{"detail", "no_frame"}});
      end(kCloseSilence, "timeout", kCauseNoAnswer);
      co_return Result<void>{};
    }
    const Context pingCtx = forceCtx.WithTimeout(tm.PathTimeout);
    const auto pong = co_await c->Ping(pingCtx);
    const bool pinged = pong.has_value();
    if (endCtx.Done()) continue;
    const bool isBusy = busy();
    const bool moved = path_.moved();
    if (pinged || moved) {
      path_.misses = 0;
    } else if (!isBusy) {
      ++path_.misses;
    }
    if (path_.misses == 0 || isBusy) continue;
    if (path_.misses >= tm.misses()) {
      log.Info(kCausePathSilent,
               {{"detail", "no pong from link on the stream"}, {"misses", path_.misses}});
      end(kCloseSilence, kCausePathSilent, kCausePathSilent, ErrPathSilent);
      co_return Result<void>{};
    }
    log.Info("path_weak",
             {{"detail", "no pong from link on the stream"}, {"misses", path_.misses}});
  }
}

}  // namespace velmora::tunnel
