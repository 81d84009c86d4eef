// The connector's side of the direct path: a WebRTC peer that answers the viewer's offer,
// trickles its candidates, takes the viewer's, and reports the "screen/1" data channel as a
// carrier once it is open, and the peer's failure or close.
//
// A peer runs its blocking stack work on a thread of its own; its coroutines only wait for that
// thread. It calls the hooks from the stack's threads and from its own: they must never block.
// The peer's owner (the session) must outlive its awaited calls; destroying the peer stops the
// stack and joins its thread, so it belongs to the io_context's thread, never a stack thread.
#pragma once

#include <chrono>
#include <memory>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/media/direct/carrier.h"
#include "internal/media/iface.h"

namespace velmora::media::direct {

inline constexpr std::string_view kLabel = "screen/1";

struct PeerTimings {
  FlushTimings flush{};
  // How long a viewer's ".local" candidate may take to resolve.
  std::chrono::milliseconds resolve{2000};
  // Between closing the data channels and stopping the stack: the viewer sees the close.
  std::chrono::milliseconds settle{20};
};

// Makes a peer per offer with the settings of the direct path; the run loop gives it to the
// screen-session host unless the direct path is off.
DirectFactory Factory(log::Logger log, PeerTimings timings = {});

// UDP over this computer's private IPv4 addresses only (none: an error), no ICE servers, every
// remote address private IPv4 or refused. The stack itself starts on the peer's thread (its first
// start in a process can take a while): a failure to start it is SetOffer's error, as it is.
base::Result<std::shared_ptr<Peer>> newPeer(PeerHooks hooks, log::Logger log,
                                            PeerTimings timings = {});

}  // namespace velmora::media::direct
