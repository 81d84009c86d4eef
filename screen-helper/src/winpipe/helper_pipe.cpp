#include "screen-helper/src/winpipe/helper_pipe.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

namespace velmora::helper::pipe {

base::Result<std::size_t> ConnectedPipe::ReadAvailable(std::span<uint8_t> buffer) {
  // A deadline already passed reads what is there and never waits.
  conn_.SetReadDeadline(std::chrono::steady_clock::now());
  auto read = conn_.Read(buffer);
  if (!read && base::Is(read.error(), winpipe::ErrDeadline)) return 0;
  if (read && *read == 0) return base::Fail(winpipe::ErrEndOfInput);
  return read;
}

base::Result<void> ConnectedPipe::WriteAll(std::span<const uint8_t> bytes) {
  auto wrote = conn_.Write(bytes);
  if (!wrote) return base::Fail(wrote.error());
  return {};
}

base::Result<std::unique_ptr<ConnectedPipe>> OpenHelperPipe(std::string_view path) {
  // A deadline already passed: one attempt, no wait for a taken instance.
  auto conn = winpipe::Dial(path, std::chrono::steady_clock::now());
  if (!conn) {
    if (base::Is(conn.error(), winpipe::ErrDeadline)) {
      return base::Fail("open the pipe {}: its instance is taken", path);
    }
    return base::Fail(conn.error());
  }
  return std::make_unique<ConnectedPipe>(std::move(*conn));
}

std::expected<void, std::string> PeerCheck(const ConnectedPipe& pipe) {
  static constexpr std::string_view kLocalSystem = "S-1-5-18";
  const auto pid = pipe.Conn().PeerPID();
  if (!pid) return std::unexpected("the pipe's server process: " + pid.error().Message());
  const auto server = winpipe::PeerIdentity(pipe.Conn());
  if (!server) {
    return std::unexpected(fmt::format("peer pid {}: {}", *pid, server.error().Message()));
  }
  const auto own = winpipe::TokenIdentity(winpipe::CurrentProcessToken());
  if (!own) return std::unexpected("this process's account: " + own.error().Message());
  if (server->User == own->User || server->User == kLocalSystem) return {};
  return std::unexpected(
      fmt::format("peer pid {} runs as neither the session user nor LocalSystem", *pid));
}

}  // namespace velmora::helper::pipe
