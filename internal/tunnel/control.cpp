#include "internal/tunnel/control.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "internal/enrol/protocol.h"
#include "internal/sign/authorization.h"
#include "internal/tunnel/ending.h"
#include "internal/tunnel/messages.h"
#include "internal/tunnel/stream.h"

namespace velmora::tunnel {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using base::Context;
using base::Error;
using base::Result;
using base::Task;
using std::chrono::steady_clock;

namespace {

inline const Error ErrDead("no message from the server in time");

int64_t wholeSeconds(steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace

session::session(Tunnel* tunnel, net::WebSocket conn, std::shared_ptr<net::RawConns> rawConns,
                 bool offered, std::shared_ptr<pathCheck> check)
    : t(tunnel),
      c(std::move(conn)),
      raw(std::move(rawConns)),
      announced(offered),
      path(std::move(check)) {
  wmu_.TryPush(0);
}

Task<Result<void>> session::send(std::string message) {
  const auto executor = co_await asio::this_coro::executor;
  const Context bound = Context::Background(executor).WithTimeout(t->t_.WriteTimeout);
  auto token = co_await wmu_.Pop(bound);
  if (!token) co_return base::Fail(token.error());
  auto written = co_await c.Write(bound, net::WsType::kText, message);
  wmu_.TryPush(0);
  co_return written;
}

Task<void> session::refuse(std::string stream_id, std::string_view reason) {
  // Temporaries stay out of co_await expressions: GCC 12 may destroy them twice.
  std::string message = encode(Refuse{stream_id, std::string(reason)});
  const auto sent = co_await send(std::move(message));
  if (!sent) {
    t->log_.Info("refuse not sent: the control channel is down",
                 {{"stream_id", stream_id}, {"reason", reason}});
  }
}

Task<void> session::close(int code, std::string_view reason) {
  if (std::exchange(closing_, true)) co_return;
  t->log_.Info("control channel closing", {{"close_code", code}, {"reason", reason}});
  co_await closeWS(c, *raw, code, reason, t->t_.CloseWait);
}

void session::cut() {
  c.Cut();
  raw->Close();
}

Result<std::string> Tunnel::authorization(std::string_view purpose, std::string_view nonce,
                                          std::string_view stream_id) const {
  return sign::Authorize(o_.Seed.Bytes(), purpose, o_.DeviceID, nonce, stream_id);
}

net::WebSocketOptions Tunnel::dialOptions(const std::string& auth,
                                          std::function<void(std::string_view)> onPing,
                                          std::function<void(std::string_view)> onPong) const {
  net::WebSocketOptions options;
  options.headers = {
      {"Authorization", auth},
      {"Velmora-Link-Protocol", std::to_string(enrol::kLinkProtocol)},
      {"User-Agent", ua_},
  };
  options.on_ping = std::move(onPing);
  options.on_pong = std::move(onPong);
  // Only these refusals are told apart by their body.
  options.read_refused_body = [](int status) { return status == 403 || status == 426; };
  return options;
}

std::string Tunnel::wsURL(std::string_view path) const {
  std::string url = o_.Server;
  if (url.starts_with("https://")) {
    url.replace(0, 5, "wss");
  } else if (url.starts_with("http://")) {
    url.replace(0, 4, "ws");
  }
  while (url.ends_with('/')) url.pop_back();
  return url + std::string(path);
}

Task<void> Tunnel::probe(const Context& ctx) {
  const Screen screen = current();
  if (screen.Protocol == kProtocolOwn) {
    setScreen(kScreenUp);
    co_return;
  }
  if (screen.Target.empty()) {
    setScreen(kScreenDown);
    co_return;
  }
  auto conn = co_await dialLocal(ctx, screen.Target, t_.DialTarget);
  if (conn) {
    boost::system::error_code ignored;
    conn->close(ignored);
    setScreen(kScreenUp);
  } else if (!ctx.Done()) {
    setScreen(kScreenDown);
  }
}

Task<std::pair<Duration, Error>> Tunnel::controlSession(const Context& ctx) {
  const auto failed = [&ctx](Error err) -> std::pair<Duration, Error> {
    return {Duration::zero(), ctx.Done() ? *ctx.Cause() : std::move(err)};
  };
  // A fresh nonce, and the signature over it.
  auto nonce = co_await nonces_.Nonce(ctx, o_.DeviceID);
  if (!nonce) co_return failed(fromHTTPError(nonce.error()));
  auto auth = authorization(sign::kPurposeControl, *nonce, {});
  if (!auth) co_return failed(ended(kCauseLocalProblem));

  // The dial, offering screen/1 when the own capture is chosen now.
  auto raw = std::make_shared<net::RawConns>();
  const bool offered = announced();
  auto path = std::make_shared<pathCheck>();
  net::WebSocketOptions options =
      dialOptions(*auth, nullptr, [path](std::string_view) { path->pong(); });
  options.headers.emplace_back("Velmora-Instance", inst_);
  options.headers.emplace_back("Velmora-Path-Check", "1");
  if (offered) options.headers.emplace_back("Velmora-Screen", "1");
  options.raw = raw;
  const Context dialCtx = ctx.WithTimeout(t_.Handshake);
  std::string url = wsURL("/link/v1/control");
  auto conn = co_await net::WebSocket::Dial(dialCtx, dialer_, std::move(url), std::move(options));
  if (!conn) {
    raw->Close();
    co_return failed(fromUpgrade(conn.error()));
  }
  const auto dialled = steady_clock::now();
  const auto since = [&dialled] { return steady_clock::now() - dialled; };

  // Whether the server answered the offer of screen/1.
  const auto answer = net::HeaderValue(conn->AnswerHeaders(), "Velmora-Screen");
  const bool answered = offered && answer && *answer == "1";
  mediaOK_.store(answered);
  if (offered && o_.ScreenSessions) o_.ScreenSessions->LinkAnswer(answered);
  if (offered && !answered) {
    log_.Info("the link does not answer screen/1: our capture is not offered on this link");
  }
  conn->SetReadLimit(kControlReadLimit);

  auto s = std::make_shared<session>(this, std::move(*conn), raw, offered, path);
  ctl_.store(s);
  struct Leave {
    Tunnel* t;
    std::shared_ptr<session> s;
    ~Leave() {
      t->mediaOK_.store(false);
      std::shared_ptr<session> expected = s;
      t->ctl_.compare_exchange_strong(expected, nullptr);
    }
  } leave{this, s};

  // Probe (only with no stream open) and hello.
  if (activeStreams() == 0) co_await probe(ctx);
  s->sentScreen = screenState();
  s->sentPaused = Paused();
  std::string helloMsg = encode(Hello{o_.Version, o_.OS, s->sentScreen, s->sentPaused});
  const auto hello = co_await s->send(std::move(helloMsg));
  if (!hello) {
    s->cut();
    co_return std::pair{since(), ctx.Done() ? *ctx.Cause() : ended(kCauseConnectionLost)};
  }

  report(kLinkConnected, "");
  log_.Info("control channel up", {{"screen", s->sentScreen}, {"paused", s->sentPaused}});
  if (o_.Media) {
    const Context bound = co_await hostBound();
    co_await o_.Media->ControlUp(bound);
  }

  // The watcher, the path checker and the closer.
  const auto executor = co_await asio::this_coro::executor;
  const Context taskCtx = ctx.WithCancel();
  const Context closerStop = Context::Background(executor).WithCancel();
  base::WaitGroup tasks;
  const auto start = [&](auto body) {
    tasks.Add();
    base::Spawn(executor, Context::Background(executor), std::move(body),
                [&tasks](Result<void>) { tasks.Done(); });
  };
  start([this, s, taskCtx](const Context&) { return watch(taskCtx, s); });
  start([this, s, taskCtx](const Context&) { return checkPath(taskCtx, s); });
  // The one close of the session while it runs: for the run's end or for a reannounce,
  // whichever comes first.
  start([s, ctx, closerStop](const Context&) -> Task<Result<void>> {
    auto ended = ctx.Wait();
    auto stopped = closerStop.Wait();
    auto reannounce = s->closeToReannounce.Wait(closerStop);
    auto either = std::move(ended) || std::move(stopped);
    auto any = std::move(either) || std::move(reannounce);
    const auto won = co_await std::move(any);
    if (won.index() == 0) {
      co_await s->close(kCloseGoingAway, "shutdown");
    } else if (won.index() == 2 && std::get<2>(won)) {
      co_await s->close(kCloseNormal, "reannounce");
    }
    co_return Result<void>{};
  });

  const Error err = co_await readLoop(ctx, s);
  if (o_.Media) {
    if (const auto* e = base::As<endError>(err)) co_await directEnd(e->cause);
  }

  closerStop.Cancel();
  taskCtx.Cancel();
  co_await tasks.Wait();
  if (o_.Media) {
    const Context bound = co_await hostBound();
    co_await o_.Media->ControlDown(bound);
  }

  // How the session ended, in order of precedence.
  if (s->reannounce.load() && !ctx.Done()) {
    s->cut();
    co_return std::pair{since(), ErrReannounce};
  }
  if (ctx.Done()) {
    s->cut();
    co_return std::pair{since(), *ctx.Cause()};
  }
  if (s->silent.load()) {
    s->cut();
    co_return std::pair{since(), ended(kCausePathSilent)};
  }
  const auto* violated = base::As<errViolation>(err);
  if (violated == nullptr) {
    s->cut();
    co_return std::pair{since(), err};
  }
  log_.Warn("protocol_violation", {{"detail", violated->detail}});
  co_await s->close(kCloseViolation, kCauseProtocolViolation);
  co_return std::pair{since(), ended(kCauseProtocolViolation)};
}

Task<Error> Tunnel::readLoop(const Context& ctx, std::shared_ptr<session> s) {
  const auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Only the closer ends this wait early, by closing the connection.
    const Context bound = Context::Background(executor).WithTimeout(t_.Dead, ErrDead);
    auto message = co_await s->c.Read(bound);
    if (!message) {
      if (ctx.Done()) co_return *ctx.Cause();
      if (bound.Done()) co_return ended(kCauseNoAnswer);
      const auto* close = base::As<net::PeerClose>(message.error());
      co_return fromClose(close != nullptr ? std::optional<int>(close->code) : std::nullopt);
    }
    if (message->type == net::WsType::kBinary) co_return violation(kBinaryFrame);
    auto m = parseServerMessage(message->data);
    if (!m) co_return m.error();

    if (m->T == kPing) {
      std::string pong = encode(Pong{m->ID});
      const auto sent = co_await s->send(std::move(pong));
      if (!sent) {
        co_return ctx.Done() ? *ctx.Cause() : ended(kCauseConnectionLost);
      }
    } else if (m->T == kOpen) {
      if (!s->opens.openAllowed(steady_clock::now())) co_return violation(kTooManyOpens);
      open(*runCtx_, s, openMsg{m->StreamID, m->Nonce, m->RequestID, m->Kind, m->Viewer});
    } else if (m->T == kKeep) {
      if (o_.Media) {
        const Context hostCall = co_await hostBound();
        co_await o_.Media->Confirm(hostCall, m->StreamID);
      }
    } else if (m->T == kEnd) {
      // No co_await inside && or ?: here: GCC 12 miscompiles them.
      bool taken = false;
      if (o_.Media) {
        const Context hostCall = co_await hostBound();
        taken = co_await o_.Media->End(hostCall, m->StreamID, m->Reason);
      }
      if (!taken) {
        std::string endedMsg = encode(tunnel::Ended{m->StreamID});
        const auto sent = co_await s->send(std::move(endedMsg));
        if (!sent) co_return ctx.Done() ? *ctx.Cause() : ended(kCauseConnectionLost);
      }
    } else if (m->T == kBye) {
      log_.Info("the server says goodbye", {{"reason", m->Reason}});
      co_await directEnd(m->Reason);
    }
  }
}

Task<Result<void>> Tunnel::watch(Context ctx, std::shared_ptr<session> s) {
  // Raced below: a loser is cancelled before its context ends, so no cause is read here.
  const auto until = [](Context c) -> Task<Result<void>> {
    co_await c.Wait();
    co_return Result<void>{};
  };
  auto next = steady_clock::now() + t_.ProbeEvery;
  for (;;) {
    // Each awaitable is named: GCC 12 may destroy temporaries of a co_await expression twice.
    const Context tickCtx = ctx.WithDeadline(next);
    auto tick = until(tickCtx);
    auto hub = o_.ScreenChanged ? o_.ScreenChanged->Wait(ctx) : until(ctx);
    auto mine = changed_.Wait(ctx);
    auto tickOrHub = std::move(tick) || std::move(hub);
    auto any = std::move(tickOrHub) || std::move(mine);
    const auto won = co_await std::move(any);
    if (ctx.Done()) co_return Result<void>{};
    if (won.index() == 0) next += t_.ProbeEvery;
    if (won.index() != 2 && activeStreams() == 0) co_await probe(ctx);
    if (announced() != s->announced && !s->reannounce.exchange(true)) {
      s->closeToReannounce.Notify();
      co_return Result<void>{};
    }
    const std::string screen = screenState();
    const bool paused = Paused();
    if (screen == s->sentScreen && paused == s->sentPaused) continue;
    std::string status = encode(Status{screen, paused});
    const auto sent = co_await s->send(std::move(status));
    if (!sent) co_return Result<void>{};
    s->sentScreen = screen;
    s->sentPaused = paused;
  }
}

Task<Result<void>> Tunnel::checkPath(Context ctx, std::shared_ptr<session> s) {
  const auto dialled = steady_clock::now();
  auto next = dialled + t_.PathEvery;
  for (;;) {
    const auto slept = co_await base::Sleep(ctx, next - steady_clock::now());
    if (!slept) co_return Result<void>{};
    next += t_.PathEvery;
    const Context pingCtx = ctx.WithTimeout(t_.PathTimeout);
    const auto pong = co_await s->c.Ping(pingCtx);
    const bool pinged = pong.has_value();
    if (ctx.Done()) co_return Result<void>{};
    const int misses = s->path->check(!pinged);
    if (misses >= t_.misses()) {
      s->silent.store(true);
      log_.Info(kCausePathSilent, {{"detail", "no pong from link on the control connection"},
                                   {"misses", misses},
                                   {"seconds", wholeSeconds(steady_clock::now() - dialled)}});
      s->cut();
      co_return Result<void>{};
    }
    if (misses > 0) {
      log_.Info("path_weak",
                {{"detail", "no pong from link on the control connection"}, {"misses", misses}});
    }
  }
}

}  // namespace velmora::tunnel
