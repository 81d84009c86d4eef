// What the tunnel and the screen-session host say to each other. The host (of the screen
// sessions) implements MediaHost; the tunnel implements Reporter and binds itself to the host.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::tunnel {

inline const base::Error ErrControlDown("the control channel is down");
// The end signal's cause of a relay stream whose path was lost while the viewer may come back.
inline const base::Error ErrPathSilent("the path from this computer is silent");

// Reasons for the end of a session's direct path.
inline constexpr std::string_view kDirectRevoked = "revoked";
inline constexpr std::string_view kDirectError = "error";

// The tunnel's reports of a session's path to the server, from the host's session task.
class Reporter {
 public:
  virtual ~Reporter() = default;
  // op "direct" or "relay"; ErrControlDown between control connections.
  virtual base::Task<base::Result<void>> Path(std::string stream_id, std::string op,
                                              std::string token) = 0;
  virtual base::Task<base::Result<void>> Live(std::string stream_id, std::string token) = 0;
  // Logged, not retried, when it cannot be sent.
  virtual base::Task<void> Ended(std::string stream_id) = 0;
};

// The screen-session host as the tunnel uses it. Each call posts to the current session and
// waits at most until the session takes it or ends.
class MediaHost {
 public:
  virtual ~MediaHost() = default;
  // The reporter lives as long as the binding; Bind(nullptr) undoes it.
  virtual void Bind(Reporter* reporter) = 0;
  virtual base::Task<void> Pause(bool paused) = 0;
  virtual base::Task<void> ControlUp() = 0;
  virtual base::Task<void> ControlDown() = 0;
  // The server keeps the stream ("keep").
  virtual base::Task<void> Confirm(std::string stream_id) = 0;
  // True when the host ended that stream's session itself; "lease" is read as "left".
  virtual base::Task<bool> End(std::string stream_id, std::string reason) = 0;
  // reason kDirectRevoked or kDirectError.
  virtual base::Task<void> EndDirect(std::string reason) = 0;
};

}  // namespace velmora::tunnel
