// The stream side of the tunnel: admission of an "open", the slots, the local dial and the stream
// task up to the point where the stream runs.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "internal/sign/input.h"
#include "internal/tunnel/control.h"
#include "internal/tunnel/ending.h"
#include "internal/tunnel/messages.h"
#include "internal/tunnel/stream.h"
#include "internal/tunnel/tunnel.h"

namespace velmora::tunnel {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Task;

inline const Error ErrNotLocal("the target is not on this computer");

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

Result<asio::ip::tcp::endpoint> parseEndpoint(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return Fail("the address {} has no port", address);
  std::string_view host = address.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return Fail("the address {} is not an IP address with a port", address);
  unsigned port = 0;
  for (const char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9' || port > 65535) return Fail("the port of {} is not valid", address);
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return Fail("the port of {} is not valid", address);
  return asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port));
}

Task<Result<LocalConn>> plainDial(const Context& ctx, std::string_view, std::string_view address) {
  auto endpoint = parseEndpoint(address);
  if (!endpoint) co_return Fail(endpoint.error());
  const auto executor = co_await asio::this_coro::executor;
  LocalConn conn(executor);
  const auto connected = co_await base::Until(
      ctx, [](LocalConn& c, asio::ip::tcp::endpoint to) -> Task<boost::system::error_code> {
        auto [ec] = co_await c.async_connect(to, kAwait);
        co_return ec;
      }(conn, *endpoint));
  if (!connected) co_return Fail(connected.error());
  if (*connected) co_return Fail("connect to {}: {}", address, connected->message());
  co_return std::move(conn);
}

bool isLoopback(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6()).is_loopback();
  }
  return ip.is_loopback();
}

}  // namespace

Task<Result<LocalConn>> Tunnel::dialLocal(const Context& ctx, std::string_view address,
                                          Duration bound) {
  const Context bounded = ctx.WithTimeout(bound);
  Result<LocalConn> conn = Fail(ErrNotLocal);
  if (o_.DialLocal) {
    conn = co_await o_.DialLocal(bounded, "tcp", address);
  } else {
    conn = co_await plainDial(bounded, "tcp", address);
  }
  if (!conn) co_return Fail(conn.error());
  boost::system::error_code ec;
  const auto far = conn->remote_endpoint(ec);
  if (ec || !isLoopback(far.address())) {
    conn->close(ec);
    co_return Fail(ErrNotLocal);
  }
  co_return std::move(*conn);
}

bool Tunnel::reserve() {
  const std::lock_guard lock(mu_);
  if (slots_ >= kStreamSlots) return false;
  ++slots_;
  return true;
}

void Tunnel::release() {
  const std::lock_guard lock(mu_);
  --slots_;
}

int Tunnel::activeStreams() const {
  const std::lock_guard lock(mu_);
  return slots_;
}

void Tunnel::endStreamsWhere(std::string_view reason,
                             const std::function<bool(const stream&)>& test) {
  std::vector<std::shared_ptr<stream>> ending;
  {
    const std::lock_guard lock(mu_);
    for (const auto& s : streams_) {
      if (test(*s)) ending.push_back(s);
    }
  }
  for (const auto& s : ending) s->end(kCloseNormal, reason, reason);
}

void Tunnel::endStreams(std::string_view reason) {
  endStreamsWhere(reason, [](const stream&) { return true; });
}

Task<void> Tunnel::refuseFor(const std::shared_ptr<session>& s, const log::Logger& log,
                             const std::string& stream_id, std::string_view reason) {
  log.Info("stream refused", {{"reason", reason}});
  co_await s->refuse(stream_id, reason);
}

void Tunnel::open(const Context& runCtx, std::shared_ptr<session> s, const openMsg& m) {
  const auto executor = runCtx.GetExecutor();
  const Screen chose = chosen();
  const Screen cur = current();
  auto refused = refusal(openFacts{.paused = Paused(),
                                   .media = m.Kind == kKindScreen,
                                   .chosen = chose.Protocol,
                                   .current = cur.Protocol,
                                   .haveHost = o_.Media != nullptr});
  if (!refused && !reserve()) refused = kRefuseBusy;
  // Every task of a stream, a refusal's write included, is counted, so Run waits for it.
  wg_.Add();
  if (refused) {
    const log::Logger log = log_.With({{"request_id", m.RequestID}, {"stream_id", m.StreamID}});
    base::Spawn(
        executor, Context::Background(executor),
        [this, s, log, id = m.StreamID, reason = *refused](const Context&) -> Task<Result<void>> {
          co_await refuseFor(s, log, id, reason);
          co_return Result<void>{};
        },
        [this](Result<void>) { wg_.Done(); });
    return;
  }
  base::Spawn(
      executor, Context::Background(executor),
      [this, runCtx, s, m](const Context&) -> Task<Result<void>> {
        co_await serve(runCtx, s, m);
        co_return Result<void>{};
      },
      [this](Result<void>) {
        release();
        wg_.Done();
      });
}

Task<bool> Tunnel::dialStream(const Context& runCtx, const std::shared_ptr<stream>& st,
                              const openMsg& m, const log::Logger& log) {
  // Signed for this stream. A signing failure drops the stream silently.
  auto auth = authorization(sign::kPurposeStream, m.Nonce, m.StreamID);
  if (!auth) co_return false;
  const std::weak_ptr<stream> weak = st;
  net::WebSocketOptions options = dialOptions(
      *auth,
      [weak](std::string_view) {
        if (auto p = weak.lock()) p->seen();
      },
      [weak](std::string_view) {
        if (auto p = weak.lock()) p->pong();
      });
  options.raw = st->raw;
  const Context dialCtx = runCtx.WithTimeout(t_.StreamDial);
  std::string url = wsURL("/link/v1/stream/" + m.StreamID);
  auto conn = co_await net::WebSocket::Dial(dialCtx, dialer_, std::move(url), std::move(options));
  if (!conn) {
    st->raw->Close();
    const auto* answer = base::As<net::RefusedUpgrade>(conn.error());
    const Error why = fromUpgrade(conn.error());
    log.Info("stream not opened: the server refused the stream WebSocket",
             {{"http_status", answer != nullptr ? answer->status : 0},
              {"cause", base::As<endError>(why)->cause}});
    co_return false;
  }
  conn->SetReadLimit(kStreamReadLimit);
  st->c.emplace(std::move(*conn));
  co_return true;
}

Task<void> Tunnel::serve(Context runCtx, std::shared_ptr<session> s, openMsg m) {
  if (m.Kind == kKindScreen) {
    co_await serveMedia(std::move(runCtx), std::move(s), std::move(m));
    co_return;
  }
  const log::Logger log = log_.With({{"request_id", m.RequestID}, {"stream_id", m.StreamID}});
  Screen screen = current();
  if (screen.Protocol == kProtocolOwn) {
    co_await refuseFor(s, log, m.StreamID, kRefuseNotChosen);
    co_return;
  }
  if (screen.Target.empty()) {
    setScreen(kScreenDown);
    co_await refuseFor(s, log, m.StreamID, kRefuseScreenDown);
    co_return;
  }
  auto local = co_await dialLocal(runCtx, screen.Target, t_.DialTarget);
  if (!local) {
    if (runCtx.Done()) co_return;
    setScreen(kScreenDown);
    co_await refuseFor(s, log, m.StreamID, kRefuseScreenDown);
    co_return;
  }
  setScreen(kScreenUp);
  boost::system::error_code ignored;
  if (screen.Password.Empty()) {
    local->close(ignored);
    log.Warn("stream refused: there is no screen password on this computer",
             {{"reason", kRefuseScreenDown}});
    co_await s->refuse(m.StreamID, kRefuseScreenDown);
    co_return;
  }
  if (Paused()) {
    local->close(ignored);
    co_await refuseFor(s, log, m.StreamID, kRefusePaused);
    co_return;
  }

  auto st = std::make_shared<stream>(this, log, std::move(*local), std::move(screen), m.StreamID,
                                     m.Viewer, false, runCtx);
  const auto abandon = [&st] {
    boost::system::error_code ec;
    if (st->local_) st->local_->close(ec);
    st->endCtx.Cancel();
    st->forceCtx.Cancel();
  };

  const bool dialled = co_await dialStream(runCtx, st, m, log);
  if (!dialled) {
    abandon();
    co_return;
  }

  {
    const std::lock_guard lock(mu_);
    streams_.insert(st);
  }
  struct Leave {
    Tunnel* t;
    std::shared_ptr<stream> st;
    ~Leave() {
      const std::lock_guard lock(t->mu_);
      t->streams_.erase(st);
    }
  } leave{this, st};
  // A pause during the dial could not see this stream.
  if (Paused()) st->end(kCloseNormal, kRefusePaused, kRefusePaused);
  co_await st->run();
}

}  // namespace velmora::tunnel
