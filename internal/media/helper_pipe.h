// The helper pipe as a session uses it: a listener that accepts one client at a time within a
// deadline, and a connection that reads without a deadline, writes within one, and tells its
// client's process id. Both are closed by their owner, the session; a close wakes whatever waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::winpipe {
class Conn;
class Listener;
}  // namespace velmora::winpipe

namespace velmora::media {

using PipeDeadline = std::chrono::steady_clock::time_point;

class pipeConn {
 public:
  explicit pipeConn(std::unique_ptr<winpipe::Conn> conn);
  ~pipeConn();
  pipeConn(const pipeConn&) = delete;
  pipeConn& operator=(const pipeConn&) = delete;

  // Some bytes; fails at the end of input or after Close.
  base::Task<base::Result<std::size_t>> Read(std::span<std::uint8_t> buffer);
  // Every byte, before the deadline.
  base::Task<base::Result<void>> Write(std::span<const std::uint8_t> bytes, PipeDeadline deadline);
  base::Result<std::uint32_t> PeerPID() const;
  void Close();

  winpipe::Conn& conn() { return *conn_; }

 private:
  std::unique_ptr<winpipe::Conn> conn_;
};

class pipeListener {
 public:
  pipeListener(std::unique_ptr<winpipe::Listener> listener, std::string name);
  ~pipeListener();
  pipeListener(const pipeListener&) = delete;
  pipeListener& operator=(const pipeListener&) = delete;

  // The next client; fails at the deadline or after Close.
  base::Task<base::Result<std::shared_ptr<pipeConn>>> Accept();
  void SetDeadline(PipeDeadline deadline);
  void Close();
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<winpipe::Listener> listener_;
  const std::string name_;
};

// Serves the pipe name with the security descriptor (SDDL); fails when the name is served.
base::Result<std::shared_ptr<pipeListener>> listenPipe(const std::string& name,
                                                       const std::string& sddl);

// The account of this process, looked up once and kept, its failure too.
base::Result<std::string> ownSID();

// The user SID of the pipe client's process; the default of Options::PeerSID.
base::Result<std::string> pipeClientSID(winpipe::Conn& conn);
// The client's process id.
base::Result<std::uint32_t> pipePID(winpipe::Conn& conn);

}  // namespace velmora::media
