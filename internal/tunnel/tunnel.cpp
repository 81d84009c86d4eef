#include "internal/tunnel/tunnel.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <random>
#include <utility>

#include "internal/enrol/version.h"
#include "internal/sign/ids.h"
#include "internal/store/address.h"
#include "internal/store/secrets.h"
#include "internal/tunnel/control.h"
#include "internal/tunnel/ending.h"
#include "internal/tunnel/messages.h"
#include "internal/tunnel/stream.h"

namespace velmora::tunnel {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Task;

namespace {

Result<void> checkOptions(const Options& o) {
  if (const auto server = store::NormalizeServer(o.Server); !server || *server != o.Server) {
    return Fail(Error("the server address is not valid"));
  }
  if (!sign::ValidDeviceID(o.DeviceID)) return Fail(Error("the device id is not valid"));
  if (o.Seed.Size() != 32) return Fail(Error("the key is not valid"));
  if (const auto target = store::NormalizeTarget(o.Target); !target || *target != o.Target) {
    return Fail(
        Error("the target is not valid: it must be 127.0.0.1, ::1 or localhost with a port"));
  }
  if (!o.ScreenPassword.Empty()) {
    if (auto valid = store::ValidScreenPassword(o.ScreenPassword.View()); !valid) return valid;
  }
  if (!enrol::ValidVersion(o.Version)) {
    return Fail(
        Error("this build of the connector has no release version (MAJOR.MINOR.PATCH), so a server "
              "would refuse it; use a released build"));
  }
  if (o.OS.empty()) return Fail(Error("the system name is empty"));
  return {};
}

}  // namespace

Result<std::shared_ptr<Tunnel>> Tunnel::New(Options options) {
  if (auto checked = checkOptions(options); !checked) return Fail(checked.error());
  log::Logger logger = options.Log.value_or(log::Logger::Discard());
  auto timings = EffectiveTimings(options.Timings);
  if (!timings) return Fail(timings.error());

  auto nonces = enrol::NewClient(options.Server, options.Version, options.Agent, options.TLS,
                                 timings->Handshake, options.Proxy);
  if (!nonces) return Fail(nonces.error());
  net::DialerOptions dialing;
  dialing.tls = options.TLS;
  dialing.proxy = proxychoice::For(options.Proxy);
  dialing.attempt_timeout = timings->Handshake;
  auto dialer = net::Dialer::New(std::move(dialing));
  if (!dialer) return Fail(dialer.error());

  auto t = std::make_shared<Tunnel>(Private{}, std::move(options), *timings, std::move(logger),
                                    std::move(*nonces), std::move(*dialer));
  if (t->o_.Media) t->o_.Media->Bind(std::weak_ptr<Reporter>(t));
  return t;
}

Tunnel::Tunnel(Private, Options options, Timings timings, log::Logger log, enrol::Client nonces,
               net::Dialer dialer)
    : o_(std::move(options)),
      t_(timings),
      log_(std::move(log)),
      nonces_(std::move(nonces)),
      dialer_(std::move(dialer)),
      ua_(enrol::UserAgent(o_.Version, o_.Agent)),
      inst_(newInstanceID()),
      target_(dialAddress(o_.Target)),
      paused_(o_.Paused),
      off_(o_.Off) {}

Tunnel::~Tunnel() = default;

std::pair<std::string, std::string> Tunnel::LinkState() const {
  const std::lock_guard lock(mu_);
  return {link_, cause_};
}

// ---- The link loop.

Task<Result<void>> Tunnel::Run(Context ctx) {
  if (ran_.exchange(true)) co_return Fail(Error("the tunnel's link loop runs only once"));
  runCtx_ = ctx.WithCancel();
  {
    const std::lock_guard lock(mu_);
    io_ = ctx.GetExecutor();
  }
  const Context runCtx = *runCtx_;
  struct Leave {
    Context runCtx;
    ~Leave() { runCtx.Cancel(); }
  } leave{runCtx};

  const auto finish = [this, &runCtx]() -> Task<void> {
    runCtx.Cancel();
    co_await wg_.Wait();
    nonces_.CloseIdle();
  };

  for (;;) {  // Outer rounds: the back-off starts again.
    Duration base = t_.BackoffBase;
    std::string lastCause;
    for (;;) {
      const bool goOn = co_await waitOn(ctx);
      if (!goOn) {
        report(kLinkStopped, "");
        co_await finish();
        co_return Result<void>{};
      }
      report(kLinkConnecting, lastCause);
      const Context sessionCtx = runCtx.WithCancel();
      {
        const std::lock_guard lock(mu_);
        cancelSession_ = sessionCtx;
      }
      if (Off()) sessionCtx.Cancel();
      directTold_.clear();
      auto [stood, err] = co_await controlSession(sessionCtx);
      sessionCtx.Cancel();
      {
        const std::lock_guard lock(mu_);
        cancelSession_.reset();
      }

      if (Off() && !ctx.Done()) break;
      if (ctx.Done()) {
        endStreams("shutdown");
        report(kLinkStopped, "");
        co_await finish();
        co_return Result<void>{};
      }
      if (base::Is(err, ErrReannounce)) continue;

      endError e{std::string(kCauseConnectionLost), -1, {}};
      if (const auto* given = base::As<endError>(err)) e = *given;
      lastCause = e.cause;
      log_.Info("control channel down",
                {{"cause", e.cause},
                 {"code", e.code},
                 {"seconds", std::chrono::duration_cast<std::chrono::seconds>(stood).count()}});
      co_await directEnd(e.cause);

      if (e.cause == kCauseRevoked) {
        endStreams("revoked");
        Result<void> deleted;
        if (o_.OnRevoked) deleted = o_.OnRevoked();
        if (!deleted) {
          log_.Error(
              "this computer was removed from the server, but its key could not be deleted; the "
              "connector stops trying",
              {{"err", deleted.error()}});
          report(kLinkRevoked, kCauseLocalProblem);
        } else {
          report(kLinkRevoked, kCauseRevoked);
          log_.Warn(
              "this computer was removed from the server; the key was deleted and the connector "
              "stops trying");
        }
        co_await finish();
        co_return Fail(ErrRevoked);
      }
      if (e.cause == kCauseUpdateNeeded) {
        report(kLinkUpdateNeeded, kCauseUpdateNeeded);
        base = t_.BackoffBase;
        co_await sleep(runCtx, t_.UpdateRetry);
        continue;
      }
      if (stood >= t_.StableAfter) base = t_.BackoffBase;
      Duration wait = jitter(base);
      if (e.cause == kCausePathSilent && stood >= t_.StableAfter) wait = Duration::zero();
      wait = std::max(wait, e.retryIn);
      if (wait > Duration::zero()) report(kLinkOffline, e.cause);
      if (o_.onWait) o_.onWait(wait);
      co_await sleep(runCtx, wait);
      base = std::min(base * 2, t_.BackoffMax);
    }
  }
}

Task<bool> Tunnel::waitOn(const Context& ctx) {
  bool goOn = !ctx.Done();
  if (Off()) {
    endStreams("off");
    report(kLinkTurnedOff, "");
    log_.Info(
        "turned off on this device; the control connection stays closed until it is turned on");
    while (goOn && Off()) {
      const auto woken = co_await offWake_.Wait(ctx);
      goOn = woken.has_value() && !ctx.Done();
    }
  }
  co_return goOn;
}

void Tunnel::report(std::string_view link, std::string_view cause) {
  {
    const std::lock_guard lock(mu_);
    if (link_ == link && cause_ == cause) return;
    link_ = link;
    cause_ = cause;
  }
  if (o_.OnState) o_.OnState(link, cause);
}

Task<void> Tunnel::sleep(const Context& ctx, Duration d) { (void)co_await base::Sleep(ctx, d); }

Duration Tunnel::jitter(Duration bound) {
  if (o_.jitter) return o_.jitter(bound);
  if (bound <= Duration::zero()) return Duration::zero();
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::uniform_int_distribution<Duration::rep> draw(0, bound.count());
  return Duration(draw(random));
}

Task<void> Tunnel::directEnd(std::string_view cause) {
  if (!o_.Media) co_return;
  std::string reason;
  if (cause == kCauseRevoked) {
    reason = kDirectRevoked;
  } else if (cause == kCauseReplaced || cause == kCauseUpdateNeeded) {
    reason = kDirectError;
  } else {
    co_return;
  }
  // A "bye" and the close that follows it, or the session and the loop after it, name the same
  // end: the host hears it once per control attempt.
  if (!directTold_.insert(reason).second) co_return;
  const Context bound = co_await hostBound();
  co_await o_.Media->EndDirect(bound, reason);
}

// ---- The switches.

Task<void> Tunnel::SetPaused(bool value) {
  if (paused_.exchange(value) == value) co_return;
  log_.Info("pause changed", {{"paused", value}});
  if (value) endStreamsWhere("paused", [](const stream& s) { return !s.media(); });
  if (o_.Media) {
    const Context bound = co_await hostBound();
    co_await o_.Media->Pause(bound, value || Off());
  }
  notify();
}

Task<void> Tunnel::SetOff(bool value) {
  if (off_.exchange(value) == value) co_return;
  log_.Info("switch changed", {{"off", value}});
  if (value) {
    std::optional<Context> cancel;
    {
      const std::lock_guard lock(mu_);
      cancel = cancelSession_;
    }
    if (cancel) cancel->Cancel();
    endStreams("off");
    if (o_.Media) {
      std::string reason(kDirectError);
      const Context bound = co_await hostBound();
      co_await o_.Media->EndDirect(bound, std::move(reason));
      co_await o_.Media->Pause(bound, true);
    }
  } else if (o_.Media) {
    const Context bound = co_await hostBound();
    co_await o_.Media->Pause(bound, Paused());
  }
  offWake_.Notify();
}

// ---- The screen.

void Tunnel::setScreen(std::string_view state) {
  {
    const std::lock_guard lock(mu_);
    if (screen_ == state) return;
    screen_ = state;
  }
  notify();
}

void Tunnel::notify() { changed_.Notify(); }

bool Tunnel::announced() { return chosen().Protocol == kProtocolOwn; }

std::string Tunnel::screenState() const {
  const std::lock_guard lock(mu_);
  return screen_;
}

Screen Tunnel::chosen() {
  if (!o_.Screen) {
    return Screen::VNC(target_, o_.ScreenPassword.Clone());
  }
  return checkScreen(o_.Screen());
}

Screen Tunnel::current() {
  Screen screen = chosen();
  if (screen.Protocol == kProtocolOwn && !mediaOK_.load()) return {};
  return screen;
}

// ---- Reports of the session host.

Task<Result<void>> Tunnel::sendCtl(std::string message) {
  const std::shared_ptr<session> s = ctl_.load();
  if (!s) co_return Fail(ErrControlDown);
  co_return co_await s->send(std::move(message));
}

Task<Context> Tunnel::hostBound() {
  const auto executor = co_await asio::this_coro::executor;
  co_return Context::Background(executor).WithTimeout(t_.WriteTimeout);
}

Task<Result<void>> Tunnel::sendOnIO(std::string message) {
  std::optional<base::Executor> io;
  {
    const std::lock_guard lock(mu_);
    io = io_;
  }
  if (!io) co_return co_await sendCtl(std::move(message));
  auto hop = asio::co_spawn(*io, sendCtl(std::move(message)), asio::use_awaitable);
  co_return co_await std::move(hop);
}

Task<Result<void>> Tunnel::Path(std::string stream_id, std::string op, std::string token) {
  std::string message = encode(tunnel::Path{std::move(stream_id), std::move(op), std::move(token)});
  co_return co_await sendOnIO(std::move(message));
}

Task<Result<void>> Tunnel::Live(std::string stream_id, std::string token) {
  std::string message = encode(tunnel::Live{std::move(stream_id), std::move(token)});
  co_return co_await sendOnIO(std::move(message));
}

Task<void> Tunnel::Ended(std::string stream_id) { co_await sendEnded(std::move(stream_id)); }

Task<void> Tunnel::sendEnded(std::string stream_id) {
  std::string message = encode(tunnel::Ended{stream_id});
  const auto sent = co_await sendOnIO(std::move(message));
  if (!sent) {
    log_.Info("ended not sent: the control channel is down", {{"stream_id", stream_id}});
  }
}

}  // namespace velmora::tunnel
