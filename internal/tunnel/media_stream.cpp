// Screen/1 streams: the stream task that dials the stream WebSocket for the session host, and the
// stream's life while the host serves it.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "internal/tunnel/control.h"
#include "internal/tunnel/ending.h"
#include "internal/tunnel/messages.h"
#include "internal/tunnel/relay_carrier.h"
#include "internal/tunnel/stream.h"
#include "internal/tunnel/tunnel.h"

namespace velmora::tunnel {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using base::Context;
using base::Result;
using base::Task;
using std::chrono::steady_clock;

Task<void> Tunnel::serveMedia(Context runCtx, std::shared_ptr<session> s, openMsg m) {
  const log::Logger log = log_.With({{"request_id", m.RequestID}, {"stream_id", m.StreamID}});
  if (chosen().Protocol != kProtocolOwn) {
    co_await refuseFor(s, log, m.StreamID, kRefuseNotChosen);
    co_return;
  }
  Screen screen = current();
  if (screen.Protocol != kProtocolOwn || !o_.Media) {
    co_await refuseFor(s, log, m.StreamID, kRefuseScreenDown);
    co_return;
  }
  auto st = std::make_shared<stream>(this, log, std::nullopt, std::move(screen), m.StreamID,
                                     m.Viewer, true, runCtx);
  const bool dialled = co_await dialStream(runCtx, st, m, log);
  if (!dialled) {
    st->endCtx.Cancel();
    st->forceCtx.Cancel();
    co_return;
  }

  bool stillOwn = false;
  {
    const std::lock_guard lock(mu_);
    stillOwn = current().Protocol == kProtocolOwn;
    if (stillOwn) streams_.insert(st);
  }
  if (!stillOwn) {
    // The choice changed during the dial: the host never sees this stream.
    log.Info("stream closed", {{"reason", kRefuseScreenDown}});
    co_await closeWS(*st->c, *st->raw, kCloseNormal, kRefuseScreenDown, t_.CloseWait);
    st->endCtx.Cancel();
    st->forceCtx.Cancel();
    co_return;
  }
  struct Leave {
    Tunnel* t;
    std::shared_ptr<stream> st;
    ~Leave() {
      const std::lock_guard lock(t->mu_);
      t->streams_.erase(st);
    }
  } leave{this, st};
  co_await st->runMedia();
}

Task<void> stream::runMedia() {
  const auto self = shared_from_this();
  const Timings& tm = t->t_;
  const auto executor = co_await asio::this_coro::executor;

  bool sent = false;
  if (!endCtx.Done()) {
    const Context bound = forceCtx.WithTimeout(tm.StreamDead);
    const auto ready = co_await write(bound, net::WsType::kText, readyMediaFrame());
    sent = ready.has_value();
    if (!sent) end(0, "", kCauseConnectionLost);
  }

  base::WaitGroup tasks;
  const Context served = Context::Background(executor).WithCancel();
  auto result = std::make_shared<media::Result>();
  bool opened = false;
  bool handedOver = false;
  steady_clock::time_point openedAt;
  if (sent) {
    log.Info("stream open", {{"protocol", kKindScreen}});
    if (t->o_.ScreenSessions) t->o_.ScreenSessions->StreamOpened(screen_.Method);
    opened = true;
    openedAt = steady_clock::now();
    const Context never = Context::Background(executor);
    const auto done = [&tasks](Result<void>) { tasks.Done(); };
    auto carrier = std::make_shared<relayCarrier>(self);
    tasks.Add(3);
    base::Spawn(
        executor, never, [self](const Context&) { return self->keepAlive(); }, done);
    base::Spawn(
        executor, never, [carrier](const Context&) { return carrier->readAhead(); }, done);
    base::Spawn(
        executor, never,
        [self, carrier, result, served](const Context&) -> Task<Result<void>> {
          *result = co_await self->t->o_.Media->Serve(self->endCtx, self->id_, carrier);
          served.Cancel();
          co_return Result<void>{};
        },
        done);

    auto either = endCtx.Wait() || served.Wait();
    const auto won = co_await std::move(either);
    if (won.index() == 1) {
      if (!result->Violation.empty()) {
        end(kCloseViolation, kCauseProtocolViolation, kCauseProtocolViolation);
      } else if (result->Handover) {
        handedOver = end(kCloseNormal, "", "handover");
      } else {
        end(kCloseNormal, "", "session_ended");
      }
    }
  }
  end(kCloseNormal, "", "shutdown");

  const int code = co_await closeAndCut();
  if (opened) co_await served.Wait();
  co_await tasks.Wait();

  if (opened && t->o_.ScreenSessions) {
    const std::chrono::duration<double> open_for = steady_clock::now() - openedAt;
    t->o_.ScreenSessions->StreamClosed(screen_.Method, result->Bytes, open_for.count());
  }
  std::string cause;
  int peerClosed = 0;
  {
    const std::lock_guard lock(mu_);
    cause = cause_;
    peerClosed = peerClosed_;
  }
  const auto stood = steady_clock::now() - started_;
  log.Info("stream closed",
           {{"reason", result->Reason},
            {"cause", cause},
            {"close_code", code},
            {"peer_close_code", peerClosed},
            {"bytes_to_server", toServer_.load()},
            {"bytes_from_server", fromServer_.load()},
            {"seconds", std::chrono::duration_cast<std::chrono::seconds>(stood).count()}});
  if (!handedOver) co_await t->sendEnded(id_);
}

}  // namespace velmora::tunnel
