// One viewer's stream: the stream WebSocket, its end and force signals, the keep-alive and, for a
// VNC stream, the two copy loops between the WebSocket and the local VNC server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/net/raw_conns.h"
#include "internal/net/websocket.h"
#include "internal/tunnel/admission.h"
#include "internal/tunnel/screen.h"
#include "internal/tunnel/tunnel.h"

namespace velmora::tunnel {

// A stream's message limits: the WebSocket layer refuses above kStreamReadLimit; between the two
// the stream itself ends with a violation.
inline constexpr std::size_t kStreamReadLimit = 1'049'600;
inline constexpr std::size_t kStreamMaxMessage = 1'048'576;
inline constexpr std::size_t kLocalReadChunk = 32'768;

// Close codes.
inline constexpr int kCloseNormal = 1000;
inline constexpr int kCloseGoingAway = 1001;
inline constexpr int kCloseViolation = 4400;
inline constexpr int kCloseSilence = 4408;

// An "open" as the stream side needs it.
struct openMsg {
  std::string StreamID;
  std::string Nonce;
  std::string RequestID;
  std::string Kind;
  std::string Viewer;
};

// The orderly close: the handshake with code and reason, cut after `wait`; the raw connections
// are closed at the end either way.
base::Task<void> closeWS(net::WebSocket& ws, net::RawConns& raw, int code, std::string_view reason,
                         Duration wait);

class stream : public std::enable_shared_from_this<stream> {
 public:
  stream(Tunnel* t, log::Logger log, std::optional<LocalConn> local, Screen screen, std::string id,
         std::string viewer, bool media, const base::Context& runCtx);

  // A VNC stream's life after its dial.
  base::Task<void> run();
  // A screen/1 stream's life after its dial: the session host serves it.
  base::Task<void> runMedia();

  // The first end wins (true for it); endCause is what the end signal's cause reads (none: plain
  // cancel).
  bool end(int code, std::string_view reason, std::string_view cause,
           std::optional<base::Error> endCause = std::nullopt);
  void peerEnd(const base::Error& err);

  // Signs of life from the server, called by the WebSocket layer.
  void seen();
  void pong();

  bool media() const { return media_; }
  const std::string& id() const { return id_; }

  Tunnel* const t;
  const log::Logger log;
  std::optional<net::WebSocket> c;
  const std::shared_ptr<net::RawConns> raw = std::make_shared<net::RawConns>();
  const base::Context endCtx;    // the end signal
  const base::Context forceCtx;  // bounds every read, write and ping

 private:
  base::Task<base::Result<void>> keepAlive();
  base::Task<base::Result<void>> fromLocal();
  base::Task<base::Result<void>> toLocal();
  // One message to the server, with writeSince_ set while it is on its way: bounded by ctx, or,
  // without one, by writeWatch.
  base::Task<base::Result<void>> write(const base::Context& ctx, net::WsType type,
                                       std::string_view bytes);
  base::Task<base::Result<void>> write(net::WsType type, std::string_view bytes);
  // Bounds every send to the server by StreamDead with one timer instead of one per message: a
  // send only notes when it began; the timer wakes at the bound of the send in progress (or one
  // bound from now while none is) and ends the stream when that send has not finished by then.
  base::Task<base::Result<void>> writeWatch();
  bool busy() const;
  // The stream's last words: the close its end asked for (none for code 0), bounded by
  // CloseWait, then both connections cut; gives that code.
  base::Task<int> closeAndCut();
  static int64_t nowNanos();

  std::optional<LocalConn> local_;
  const std::chrono::steady_clock::time_point started_;
  const Screen screen_;
  const std::string id_;
  const std::string viewer_;
  const bool media_;

  std::mutex mu_;
  bool ended_ = false;  // guarded by mu_
  int code_ = 0;
  std::string reason_;
  std::string cause_;
  int peerClosed_ = 0;

  std::atomic<int64_t> lastSeen_{0};
  pathCheck path_;
  std::atomic<int64_t> writeSince_{0};
  std::atomic<int64_t> toServer_{0};
  std::atomic<int64_t> fromServer_{0};

  // A read that the session host is not taking yet: the keep-alive counts it as busy.
  std::atomic<bool> readHeld_{false};

  friend class Tunnel;
  friend class relayCarrier;
};

}  // namespace velmora::tunnel
