// The connector's link to the server and the main loop of the running service: one control
// connection after another, the link states with their causes, a randomised doubling back-off,
// revocation, the pause and off switches, and the viewers' streams.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "internal/base/async.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/secret.h"
#include "internal/enrol/client.h"
#include "internal/net/dialer.h"
#include "internal/net/websocket.h"
#include "internal/proxychoice/proxy.h"
#include "internal/store/causes.h"
#include "internal/tunnel/media.h"
#include "internal/tunnel/screen.h"
#include "internal/tunnel/timings.h"

namespace velmora::tunnel {

inline const base::Error ErrRevoked("this computer was removed from the server");
inline const base::Error ErrReannounce(
    "the control connection is made again: the choice of the screen changed");

// The link states, as the state file knows them.
using store::kLinkConnected;
using store::kLinkConnecting;
using store::kLinkOffline;
using store::kLinkRevoked;
using store::kLinkStopped;
using store::kLinkTurnedOff;
using store::kLinkUpdateNeeded;

// How the tunnel tells the screen hub about the link's answer and about streams. None of these
// may block.
class ScreenSessions {
 public:
  virtual ~ScreenSessions() = default;
  // After each successful control dial that offered screen/1: whether the server answered it.
  virtual void LinkAnswer(bool answers) = 0;
  virtual void StreamOpened(std::string_view method) = 0;
  // bytes: sent towards the server.
  virtual void StreamClosed(std::string_view method, int64_t bytes, double seconds) = 0;
};

using LocalConn = boost::asio::ip::tcp::socket;
// How the local screen server is dialled: (context, network, address).
using DialLocalFunc = std::function<base::Task<base::Result<LocalConn>>(
    const base::Context& ctx, std::string_view network, std::string_view address)>;

struct Options {
  std::string Server;
  std::string DeviceID;
  base::Secret Seed;
  base::Secret ScreenPassword;  // empty: none
  std::string Target;
  std::string Version;
  std::string OS;
  std::string Agent;
  std::optional<net::TlsSettings> TLS;
  std::optional<proxychoice::ProxyURL> Proxy;
  bool Paused = false;
  bool Off = false;
  std::optional<log::Logger> Log;  // none: a logger that writes nothing
  std::function<void(std::string_view link, std::string_view cause)> OnState;
  std::function<base::Result<void>()> OnRevoked;
  tunnel::Timings Timings;  // all zero: the defaults
  std::function<tunnel::Screen()> Screen;
  std::shared_ptr<base::Signal> ScreenChanged;
  std::shared_ptr<tunnel::ScreenSessions> ScreenSessions;
  std::shared_ptr<MediaHost> Media;
  DialLocalFunc DialLocal;  // none: a plain TCP dial

  // Seams for tests: the back-off's random draw, and each back-off wait before it starts.
  std::function<Duration(Duration bound)> jitter;
  std::function<void(Duration wait)> onWait;
};

class session;
class stream;
struct openMsg;

class Tunnel final : public Reporter, public std::enable_shared_from_this<Tunnel> {
 public:
  // Checks the options in a fixed order; the first failure is returned.
  static base::Result<std::shared_ptr<Tunnel>> New(Options options);
  ~Tunnel() override;
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // The link loop, once per Tunnel. Nothing when the context ends, ErrRevoked after a revocation.
  base::Task<base::Result<void>> Run(base::Context ctx);

  // From any task at any time; they wait only to hand the change to the session host.
  base::Task<void> SetPaused(bool value);
  base::Task<void> SetOff(bool value);
  bool Paused() const { return paused_.load(); }
  bool Off() const { return off_.load(); }

  // The session host's reports, sent on the current control connection.
  base::Task<base::Result<void>> Path(std::string stream_id, std::string op,
                                      std::string token) override;
  base::Task<base::Result<void>> Live(std::string stream_id, std::string token) override;
  base::Task<void> Ended(std::string stream_id) override;

  // The link state last reported, and its cause.
  std::pair<std::string, std::string> LinkState() const;

 private:
  friend class session;
  friend class stream;
  friend class relayCarrier;
  struct Private {};

 public:
  Tunnel(Private, Options options, Timings timings, log::Logger log, enrol::Client nonces,
         net::Dialer dialer);

 private:
  // Link loop pieces.
  base::Task<bool> waitOn(const base::Context& ctx);
  void report(std::string_view link, std::string_view cause);
  base::Task<void> sleep(const base::Context& ctx, Duration d);
  Duration jitter(Duration bound);
  base::Task<void> directEnd(std::string_view cause);

  // Screen.
  void setScreen(std::string_view state);
  void notify();
  bool announced();
  std::string screenState() const;
  Screen chosen();
  Screen current();

  // Control.
  base::Result<std::string> authorization(std::string_view purpose, std::string_view nonce,
                                          std::string_view stream_id) const;
  net::WebSocketOptions dialOptions(const std::string& auth,
                                    std::function<void(std::string_view)> onPing,
                                    std::function<void(std::string_view)> onPong) const;
  std::string wsURL(std::string_view path) const;
  base::Task<std::pair<Duration, base::Error>> controlSession(const base::Context& ctx);
  base::Task<base::Error> readLoop(const base::Context& ctx, std::shared_ptr<session> s);
  base::Task<base::Result<void>> watch(base::Context ctx, std::shared_ptr<session> s);
  base::Task<base::Result<void>> checkPath(base::Context ctx, std::shared_ptr<session> s);
  base::Task<void> probe(const base::Context& ctx);
  base::Task<base::Result<void>> sendCtl(std::string message);
  // sendCtl on the tunnel's io thread, whichever thread the caller is on.
  base::Task<base::Result<void>> sendOnIO(std::string message);
  base::Task<void> sendEnded(std::string stream_id);
  // The bound of a call into the session host from the control or switch tasks.
  base::Task<base::Context> hostBound();

  // Streams.
  void open(const base::Context& runCtx, std::shared_ptr<session> s, const openMsg& m);
  bool reserve();
  void release();
  int activeStreams() const;
  void endStreamsWhere(std::string_view reason, const std::function<bool(const stream&)>& test);
  void endStreams(std::string_view reason);
  base::Task<void> serve(base::Context runCtx, std::shared_ptr<session> s, openMsg m);
  base::Task<void> serveMedia(base::Context runCtx, std::shared_ptr<session> s, openMsg m);
  // The stream WebSocket's dial, signed for the stream; false (and the stream abandoned) on
  // failure.
  base::Task<bool> dialStream(const base::Context& runCtx, const std::shared_ptr<stream>& st,
                              const openMsg& m, const log::Logger& log);
  base::Task<void> refuseFor(const std::shared_ptr<session>& s, const log::Logger& log,
                             const std::string& stream_id, std::string_view reason);
  base::Task<base::Result<LocalConn>> dialLocal(const base::Context& ctx, std::string_view address,
                                                Duration bound);

  const Options o_;
  const Timings t_;
  const log::Logger log_;
  const enrol::Client nonces_;
  const net::Dialer dialer_;
  const std::string ua_;
  const std::string inst_;
  const std::string target_;

  std::atomic<bool> paused_;
  std::atomic<bool> off_;
  base::Signal offWake_;
  base::Signal changed_;
  std::atomic<std::shared_ptr<session>> ctl_;
  std::atomic<bool> mediaOK_{false};

  mutable std::mutex mu_;
  std::optional<base::Context> cancelSession_;  // guarded by mu_
  std::string screen_ = "down";                 // guarded by mu_
  int slots_ = 0;                               // guarded by mu_
  std::set<std::shared_ptr<stream>> streams_;   // guarded by mu_
  std::string link_;                            // guarded by mu_
  std::string cause_;                           // guarded by mu_
  std::optional<base::Executor> io_;            // guarded by mu_; the run's executor

  std::atomic<bool> ran_{false};
  std::optional<base::Context> runCtx_;
  base::WaitGroup wg_;
  // The host reasons already sent as the end of the direct path during this control attempt.
  std::set<std::string> directTold_;
};

}  // namespace velmora::tunnel
