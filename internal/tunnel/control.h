// One control session: one lifetime of the control WebSocket, with its single write lock, the
// rate of opens it accepts and its path check.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/async.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/raw_conns.h"
#include "internal/net/websocket.h"
#include "internal/tunnel/admission.h"
#include "internal/tunnel/tunnel.h"

namespace velmora::tunnel {

// The control connection's read limit per message, and the largest server message taken.
inline constexpr std::size_t kControlReadLimit = 1'049'600;

class session : public std::enable_shared_from_this<session> {
 public:
  session(Tunnel* t, net::WebSocket c, std::shared_ptr<net::RawConns> raw, bool announced,
          std::shared_ptr<pathCheck> path);

  // One message through the write lock, bounded by WriteTimeout whatever the caller's context.
  base::Task<base::Result<void>> send(std::string message);
  // A "refuse" for the stream; a failed write is logged, not retried.
  base::Task<void> refuse(std::string stream_id, std::string_view reason);
  // The close handshake, bounded by CloseWait; once per session, a later call does nothing (the
  // WebSocket takes one close at a time).
  base::Task<void> close(int code, std::string_view reason);
  // Closes at once, without a close handshake.
  void cut();

  Tunnel* const t;
  net::WebSocket c;
  const std::shared_ptr<net::RawConns> raw;
  const bool announced;
  const std::shared_ptr<pathCheck> path;
  std::atomic<bool> reannounce{false};
  // Tells the session's closer to close for a reannounce.
  base::Signal closeToReannounce;
  std::atomic<bool> silent{false};
  std::string sentScreen;
  bool sentPaused = false;
  openRate opens;

 private:
  bool closing_ = false;
  // The write lock: a token in a queue of one, so that a writer can wait for it without
  // holding a thread's mutex across the write.
  base::Queue<int> wmu_{1};
};

}  // namespace velmora::tunnel
