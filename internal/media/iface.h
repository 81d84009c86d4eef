// The interfaces through which the screen-session host meets the rest of the connector: the
// viewer's carriers, the tunnel's reports, the started screen helper, the direct peer, and the
// host as the tunnel calls it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::media {

// The cause with which the tunnel ends a relay's context when the path was lost while the viewer
// may come back: the session then keeps itself for a new relay.
inline const base::Error ErrPathSilent("the path from this computer is silent");
// A send on a relay whose path went silent; every caller treats it as no failure.
inline const base::Error ErrRelayHeld("the relay was held: its path went silent");
// A launcher's failure to start the screen helper (possibly wrapped).
inline const base::Error ErrNoScreenHelper("media: no screen helper to start");

// One whole screen/1 frame.
using Frame = std::vector<std::uint8_t>;

// What Serve returns for one carrier; the tunnel closes the stream by it.
struct Result {
  std::string Reason{};   // the reason sent in "state" "ended" on this carrier, else empty
  std::string Violation;  // the viewer's screen/1 violation word, else empty
  int64_t Bytes = 0;      // picture data bytes sent over this carrier
  bool Handover = false;  // the relay was let go because the viewer moved to the direct path

  bool operator==(const Result&) const = default;
};

// One viewer path of whole screen/1 frames. Recv is called by one task at a time, Send by one
// task at a time; Close may come while a Recv waits. Close is called on the session's executor and
// must not hold it up: a carrier that drains before it closes does so on a thread of its own.
class Carrier {
 public:
  virtual ~Carrier() = default;
  // A frame, or an error once the path has ended; an error with a screen/1 violation word means
  // the viewer broke the framing rules.
  virtual base::Task<base::Result<Frame>> Recv() = 0;
  // The frame stays the caller's; it is not kept after Send returns.
  virtual base::Task<base::Result<void>> Send(std::span<const std::uint8_t> frame) = 0;
  virtual base::Result<void> Close() = 0;
};

// Offered by a carrier that can tell when so much waits to be sent that pictures should be
// skipped (the data channel).
class Congestion {
 public:
  virtual ~Congestion() = default;
  virtual bool Congested() const = 0;
};

// The tunnel's reports of a session's path to the server, called on the session's task.
class Reporter {
 public:
  virtual ~Reporter() = default;
  virtual base::Task<void> Ended(std::string stream_id) = 0;
  virtual base::Task<base::Result<void>> Live(std::string stream_id, std::string token) = 0;
  // op "direct" or "relay".
  virtual base::Task<base::Result<void>> Path(std::string stream_id, std::string op,
                                              std::string token) = 0;
};

// A started screen helper.
class Process {
 public:
  virtual ~Process() = default;
  // Ends once, when the process has ended.
  virtual base::Context Done() const = 0;
  virtual void Kill() = 0;
};
// Offered by a process whose id is known (0 when it is not).
class HelperPID {
 public:
  virtual ~HelperPID() = default;
  virtual uint32_t PID() const = 0;
};
// Offered by a process that can tell it ended to be started again on another desktop.
class Swapper {
 public:
  virtual ~Swapper() = default;
  virtual bool Swap() const = 0;
};

// Starts the screen helper and tells it to dial the pipe. ctx is the session's, cancelled when
// the session lets its helper go.
using Launcher = std::function<base::Task<base::Result<std::shared_ptr<Process>>>(
    base::Context ctx, std::string pipe_name)>;

// A direct WebRTC peer.
class Peer {
 public:
  virtual ~Peer() = default;
  virtual base::Task<base::Result<void>> AddCandidate(std::string candidate) = 0;
  virtual base::Task<void> Close() = 0;
  virtual base::Task<base::Result<std::string>> SetOffer(std::string offer) = 0;
};

// What a peer calls back. Each hook may be called from any thread, the WebRTC stack's own
// included, and never blocks: it hands the event to the session's executor and returns. The hooks
// hold the session only weakly, so they stay safe to call after the session has ended (an Open
// then closes its carrier, on the session's executor). That executor runs for the life of the
// host; a peer calls no hook once its Close has returned or it has been destroyed.
struct PeerHooks {
  std::function<void(std::string candidate)> Candidate;
  std::function<void(std::shared_ptr<Carrier> carrier)> Open;
  std::function<void(std::optional<base::Error> err)> Gone;
};

using DirectFactory = std::function<base::Result<std::shared_ptr<Peer>>(PeerHooks hooks)>;

// The host as the tunnel calls it. The calls from the tunnel's control tasks never wait on a
// session's queue: they go to a lane of the session's own that it takes before any picture, so
// none is lost. Only End waits, within its bound, for the session to take the end.
class MediaHost {
 public:
  virtual ~MediaHost() = default;
  // The reporter is held weakly: a report finds it gone rather than outliving it.
  virtual void Bind(std::weak_ptr<Reporter> reporter) = 0;
  // Serves one viewer carrier until the session lets it go; ctx is the stream's end signal.
  virtual base::Task<Result> Serve(base::Context ctx, std::string stream_id,
                                   std::shared_ptr<Carrier> carrier) = 0;
  // True when the stream is the session's, which then ends by it (also when the bound runs out
  // before the session took it: the session's end reports the stream); "lease" is read as "left".
  virtual base::Task<bool> End(base::Context bound, std::string stream_id, std::string reason) = 0;
  virtual base::Task<void> Pause(base::Context bound, bool paused) = 0;
  virtual base::Task<void> ControlUp(base::Context bound) = 0;
  virtual base::Task<void> ControlDown(base::Context bound) = 0;
  // The server keeps the stream ("keep").
  virtual base::Task<void> Confirm(base::Context bound, std::string stream_id) = 0;
  // reason "revoked" or "error".
  virtual base::Task<void> EndDirect(base::Context bound, std::string reason) = 0;
  // The stream id of the current session's carrier, empty without a session.
  virtual std::string Current() const = 0;
};

}  // namespace velmora::media
