// The session's carrier over the "screen/1" data channel: whole frames one per message, a
// bounded queue that holds the channel's reader back rather than dropping, and a close that
// lets the last frames drain first.
//
// Threads: push comes from the stack's thread and may wait there; Recv from the session's one
// reading task; Send, Congested and Close from the session's task. Close may also come from the
// channel's own close at the same time: it runs once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/async.h"
#include "internal/base/error.h"
#include "internal/media/iface.h"

namespace velmora::media::direct {

inline const base::Error ErrEndOfInput("EOF");
inline const base::Error ErrChannelClosed("the data channel is closed");

// The data channel as the carrier uses it: the stack's, or a test's.
class Channel {
 public:
  virtual ~Channel() = default;
  // One binary message; the stack's error as it is.
  virtual base::Result<void> Send(std::span<const std::uint8_t> message) = 0;
  // Bytes queued on the channel but not yet sent.
  virtual std::uint64_t BufferedAmount() const = 0;
  virtual void Close() = 0;
};

// Runs a blocking job away from the session's thread (the peer's own thread). It may drop the
// job when the peer has already gone, which has closed the channel.
using Offload = std::function<void(std::function<void()> job)>;

struct FlushTimings {
  std::chrono::milliseconds look{5};
  std::chrono::milliseconds limit{1000};
  std::chrono::milliseconds grace{100};
};

// Waits until nothing is buffered on the channel or limit has passed, looking every look, then
// a further grace in every case: the last frames reach the viewer before the channel goes.
void flush(const Channel& dc, const FlushTimings& timings = {});

class carrier final : public Carrier, public Congestion {
 public:
  static constexpr std::size_t kQueue = 256;

  carrier(std::shared_ptr<Channel> dc, Offload offload, FlushTimings timings);
  carrier(const carrier&) = delete;
  carrier& operator=(const carrier&) = delete;

  base::Task<base::Result<Frame>> Recv() override;
  base::Task<base::Result<void>> Send(std::span<const std::uint8_t> frame) override;
  bool Congested() const override;
  // Raises the close at once, so the reader ends and sends fail; the drain and the channel's
  // close run on the offload, so the session's task is never held for them.
  base::Result<void> Close() override;
  // The channel has closed by itself: nothing is left to drain.
  void Closed();

  // A received message, a text one as empty. Waits while the queue is full; false (the message
  // dropped) once the carrier is closed.
  bool push(std::vector<std::uint8_t> message);

  bool Done() const { return done_.load(); }
  Channel& channel() const { return *dc_; }

 private:
  bool raise();

  const std::shared_ptr<Channel> dc_;
  const Offload offload_;
  const FlushTimings timings_;
  base::Queue<std::vector<std::uint8_t>> in_{kQueue};
  std::atomic<bool> done_{false};
};

std::shared_ptr<carrier> newCarrier(std::shared_ptr<Channel> dc, Offload offload,
                                    FlushTimings timings = {});

}  // namespace velmora::media::direct
