// The WebRTC stack of one peer, held to the direct path's settings: UDP over this computer's
// private IPv4 addresses only, no ICE servers, every candidate it reports checked again.
//
// Every call blocks and belongs to the peer's own thread: never call it from a stack callback
// (the stack holds its lock there) or from the io_context. Candidate reports come on a stack
// thread; what receives them must not block.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/media/direct/address.h"

namespace velmora::media::direct {

class WebrtcStack {
 public:
  struct Events {
    // A local candidate's "candidate:..." text, only when it is UDP over private IPv4.
    std::function<void(std::string candidate)> candidate;
  };

  // Fails when the stack cannot be made or local_addresses is empty (the stack would then
  // gather on every interface).
  static base::Result<std::unique_ptr<WebrtcStack>> Make(const std::vector<IPv4>& local_addresses,
                                                         Events events);
  ~WebrtcStack();
  WebrtcStack(const WebrtcStack&) = delete;
  WebrtcStack& operator=(const WebrtcStack&) = delete;

  // Sets the filtered offer as the remote description and gives the answer, set as the local
  // description (which starts the gathering of local candidates).
  base::Result<std::string> Answer(std::string_view offer);

  // Adds a remote candidate given by its "candidate:..." text alone. Refused unless it is UDP
  // over private IPv4; a ".local" name is first resolved by multicast DNS within resolve_timeout.
  base::Result<void> AddCandidate(std::string_view text, std::chrono::milliseconds resolve_timeout);

  struct Native;

 private:
  explicit WebrtcStack(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace velmora::media::direct
