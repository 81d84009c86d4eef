// The helper's end of the helper pipe: opened once by path, its server checked once, then read
// without waiting and written whole by the session loop. The transport is internal/winpipe's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/winpipe/pipe.h"
#include "screen-helper/src/winpipe/pipe_stream.h"

namespace velmora::helper::pipe {

// The client end of the helper pipe; the session thread uses it.
class ConnectedPipe final : public HelperPipe {
 public:
  explicit ConnectedPipe(winpipe::Conn conn) : conn_(std::move(conn)) {}

  base::Result<std::size_t> ReadAvailable(std::span<uint8_t> buffer) override;
  base::Result<void> WriteAll(std::span<const uint8_t> bytes) override;

  const winpipe::Conn& Conn() const { return conn_; }

 private:
  winpipe::Conn conn_;
};

// Opens the pipe at path as its client: no retry, and no wait for a pipe whose instance is
// taken. The error's text tells why.
base::Result<std::unique_ptr<ConnectedPipe>> OpenHelperPipe(std::string_view path);

// Accepts the pipe's server only when it runs as this process's user or as LocalSystem; otherwise
// the reason.
std::expected<void, std::string> PeerCheck(const ConnectedPipe& pipe);

}  // namespace velmora::helper::pipe
