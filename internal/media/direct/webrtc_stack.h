// The WebRTC stack of one peer: ICE over UDP, DTLS and SCTP with its data channels, held to the
// direct path's settings: this computer's private IPv4 addresses only, no ICE servers, every
// candidate it reports checked again, and the pair it selects checked too (a peer-reflexive remote
// address passes no text filter).
//
// Answer, AddCandidate, ConnectionFailed and Stop belong to the peer's own thread: never call
// them from a stack callback or from the io_context. Events come on the stack's threads; what
// receives them must not block, except a channel's message handler, which holds that channel's
// reader back (and so the viewer's sending) while it waits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/media/direct/address.h"
#include "internal/media/direct/carrier.h"
#include "internal/media/direct/sctp.h"
#include "internal/media/direct/sdp_filter.h"

namespace velmora::media::direct {

// A data channel the viewer opened. Send, BufferedAmount and Close may come from any thread.
class StackChannel final : public Channel {
 public:
  // A text message arrives empty; the handler may wait, holding the channel's reader back.
  using Handlers = SctpChannel::Handlers;

  struct Native;
  explicit StackChannel(std::unique_ptr<Native> native);
  ~StackChannel() override;
  StackChannel(const StackChannel&) = delete;
  StackChannel& operator=(const StackChannel&) = delete;

  std::string Label() const;
  bool IsOpen() const;
  // Connects the handlers. Called within the channel event, nothing is delivered before.
  void Handle(Handlers handlers);
  // Disconnects them; a handler running now finishes.
  void Release();

  base::Result<void> Send(std::span<const std::uint8_t> message) override;
  std::uint64_t BufferedAmount() const override;
  void Close() override;

 private:
  std::unique_ptr<Native> native_;
};

class WebrtcStack {
 public:
  struct Events {
    // A local candidate's "candidate:..." text, only when it is UDP over private IPv4.
    std::function<void(std::string candidate)> candidate;
    // A data channel the viewer opened, of any label.
    std::function<void(std::shared_ptr<StackChannel> channel)> channel;
    // The connection's state may have changed: ConnectionFailed tells (off the stack's thread).
    std::function<void()> state;
    // The connection cannot go on: the viewer closed it, the stack failed, or a pair was
    // selected with an address that is not private IPv4; why says which. May come more than once.
    std::function<void(std::string why)> gone;
  };

  // Fails when the stack cannot be made or local_addresses is empty (the stack would then
  // gather on every interface).
  static base::Result<std::unique_ptr<WebrtcStack>> Make(const std::vector<IPv4>& local_addresses,
                                                         Events events);
  ~WebrtcStack();
  WebrtcStack(const WebrtcStack&) = delete;
  WebrtcStack& operator=(const WebrtcStack&) = delete;

  struct Answered {
    std::string sdp;
    // The offer's ".local" candidates, left for the caller to resolve and add.
    std::vector<PendingCandidate> to_resolve;
    // The offer's candidates taken out for good.
    std::vector<RefusedCandidate> refused;
  };
  // Sets the filtered offer as the remote description and gives the answer, set as the local
  // description (which starts the gathering of local candidates).
  base::Result<Answered> Answer(std::string_view offer);

  // Adds a remote candidate of the given section; refused unless it is UDP over private IPv4
  // (a ".local" name must have been resolved first).
  base::Result<void> AddCandidate(const Candidate& candidate, std::size_t media_index = 0);

  // True when the connection's state is "failed" or "closed".
  bool ConnectionFailed() const;

  // Stops the stack for good (its state goes to NULL); later calls do nothing.
  void Stop();

  struct Native;

 private:
  explicit WebrtcStack(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace velmora::media::direct
