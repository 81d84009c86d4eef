// A read-ahead under a WebSocket's framing. Beast reads each frame's head through a small buffer
// of its own, so a server that sends small frames costs one small receive per frame. This layer
// fills a spill buffer with whatever the connection has (up to its size) and serves small reads
// from it; a read as large as the spill buffer passes straight through while the buffer is empty,
// so large payloads are not copied twice. Bytes pass unchanged and writes are untouched.
// Private to the module.
#pragma once

#include <cstddef>
#include <memory>

#include "internal/net/stream.h"

namespace velmora::net::detail {

// relay_bench with 4 KiB frames measured 64, 128 and 256 KiB alike (within the machine's noise);
// the smallest holds the least per connection.
inline constexpr std::size_t kReadAhead = 64 * 1024;

// One read at a time (the framing never has two); runs on the stream's executor. Made with
// make_shared: a pending fill holds a share.
class ReadAhead final : public StreamImpl, public std::enable_shared_from_this<ReadAhead> {
 public:
  explicit ReadAhead(AnyStream next, std::size_t size = kReadAhead);

  asio::any_io_executor Executor() override { return next_.get_executor(); }
  void ReadSome(const MutableBuffers& buffers, IoHandler handler) override;
  void WriteSome(const ConstBuffers& buffers, IoHandler handler) override;
  void Close() override { next_.Close(); }

  const AnyStream& Next() const { return next_; }
  std::size_t Held() const { return end_ - at_; }

 private:
  std::size_t Serve(const MutableBuffers& buffers);

  AnyStream next_;
  const std::size_t size_;
  std::unique_ptr<char[]> spill_;  // allocated at the first small read
  std::size_t at_ = 0;
  std::size_t end_ = 0;
  error_code held_error_;  // came with the last bytes of a fill; given once they are read
};

}  // namespace velmora::net::detail
