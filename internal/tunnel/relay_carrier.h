// The session host's carrier over one screen/1 stream: the stream's binary messages cut into
// whole screen/1 frames one way, each frame one message the other way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "internal/base/async.h"
#include "internal/base/error.h"
#include "internal/media/iface.h"
#include "internal/screenproto/frame.h"

namespace velmora::tunnel {

class stream;

inline const base::Error ErrMediaFrame("a text frame or an oversized frame on a media stream");

// Messages read ahead of the host, so that a read stays pending (and pings are answered) while
// the host is busy for a moment.
inline constexpr std::size_t kReadAhead = 8;

// Recv is called by one task at a time and Send by one task at a time; the carrier's own reader
// is the only reader of the stream's WebSocket. The carrier lives as long as the stream's tasks
// that use it; the stream outlives it.
class relayCarrier final : public media::Carrier {
 public:
  explicit relayCarrier(std::shared_ptr<stream> st);

  // The reader that keeps a read pending; it ends when the stream's reads end.
  base::Task<base::Result<void>> readAhead();

  base::Task<base::Result<media::Frame>> Recv() override;
  base::Task<base::Result<void>> Send(std::span<const std::uint8_t> frame) override;
  // The stream belongs to the tunnel, which closes it.
  base::Result<void> Close() override { return {}; }

 private:
  const std::shared_ptr<stream> st_;
  screenproto::Splitter split_;
  std::deque<media::Frame> queue_;
  std::optional<base::Error> err_;
  base::Queue<base::Result<std::string>> ahead_{kReadAhead};
};

}  // namespace velmora::tunnel
