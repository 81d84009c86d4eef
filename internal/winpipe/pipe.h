// Local pipes between the programs on this computer: a server (Listen, Accept), a client (Dial),
// a connection with deadlines (Conn), and the account of the process at the other end.
//
// Every operation comes in two forms over one implementation: a blocking form with deadlines,
// for plain threads, and a coroutine form (taking a Context) for tasks on an io_context. A
// coroutine ends early with the context's cause.
//
// Names have the form \\.\pipe\NAME and, as on the system, match without regard to ASCII case.
// Access is decided by the security descriptor given to Listen, checked against the client's
// account as the kernel knows it; a client that it does not admit is closed before any byte of
// it is read, and Accept goes on waiting.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::winpipe {

// The listener or connection was closed (also by another thread while an operation waited).
inline const base::Error ErrClosed("use of closed network connection");
// A deadline passed before the operation could complete.
inline const base::Error ErrDeadline("i/o timeout");
// The other side has closed its end.
inline const base::Error ErrEndOfInput("EOF");

// Deadlines are points in steady time; kNoDeadline (the zero point) means none.
using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline{};

// How long Dial waits before it tries again a pipe whose instances are all taken.
inline constexpr std::chrono::milliseconds kBusyRetry{20};

// A pipe's address: its network is "pipe", its text the pipe name.
struct Addr {
  std::string name;
  std::string_view Network() const { return "pipe"; }
  const std::string& String() const { return name; }
};

// The account of a process: its user SID and the SIDs of its enabled groups, in the system's
// order, each in the string form of a SID.
struct Identity {
  std::string User;
  std::vector<std::string> Groups;

  // True when sid equals the user or one of the groups, byte for byte.
  bool Has(std::string_view sid) const;
  bool operator==(const Identity&) const = default;
};

namespace detail {
struct ConnState;
struct ListenerState;
struct Access;
}  // namespace detail

// One connected end. One Read and one Write may run at once (further readers and writers wait
// their turn); Close and the deadline setters may be called from any thread at any time. A
// deadline is read when an operation starts, so moving it does not change a waiting operation.
//
// The Conn must outlive every call on it. Coroutine operations of one Conn run on one io_context
// (the single-threaded one of the program).
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Closes.
  ~Conn();

  // Some bytes into buffer (at least one), or an error: ErrEndOfInput, ErrDeadline, ErrClosed
  // or the system's. An empty buffer returns 0 at once.
  base::Result<std::size_t> Read(std::span<std::uint8_t> buffer);
  base::Task<base::Result<std::size_t>> Read(const base::Context& ctx,
                                             std::span<std::uint8_t> buffer);

  // All of bytes, or an error (ErrEndOfInput when the other side has gone); a failure after a
  // part was written carries that part's size as a PartlyWritten payload. Nothing to write
  // returns 0 at once.
  base::Result<std::size_t> Write(std::span<const std::uint8_t> bytes);
  base::Task<base::Result<std::size_t>> Write(const base::Context& ctx,
                                              std::span<const std::uint8_t> bytes);

  // Only the first call acts: it ends every waiting operation with ErrClosed and returns once
  // the blocking ones have returned (a waiting coroutine resumes with ErrClosed when its
  // io_context next runs); the other side then reads end of input.
  void Close();

  void SetDeadline(Deadline deadline);
  void SetReadDeadline(Deadline deadline);
  void SetWriteDeadline(Deadline deadline);

  Addr LocalAddr() const;
  Addr RemoteAddr() const;

  // On the server end the client's process id, on the client end the server's.
  base::Result<std::uint32_t> PeerPID() const;

 private:
  friend struct detail::Access;
  explicit Conn(std::shared_ptr<detail::ConnState> state);

  // Shared with the coroutine operations in flight, which keep the handle open until they end.
  std::shared_ptr<detail::ConnState> state_;
};

// What a Write that failed midway had written.
struct PartlyWritten {
  std::size_t count = 0;
};

// The server end of one pipe name. One thread or task at a time calls Accept; Close and
// SetDeadline may come from anywhere. The Listener must outlive every call on it; Conns it
// accepted live on their own.
class Listener {
 public:
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Closes.
  ~Listener();

  // The next client that the security descriptor admits; a client that connected before the
  // call is taken at once, also when the deadline has passed. ErrDeadline, ErrClosed or the
  // system's error.
  base::Result<Conn> Accept();
  base::Task<base::Result<Conn>> Accept(const base::Context& ctx);

  // The accept deadline for the Accept calls that start after it.
  void SetDeadline(Deadline deadline);

  // Only the first call acts: a waiting Accept ends with ErrClosed, clients not yet accepted are
  // dropped, and the name is free again once no Accept runs.
  void Close();

  Addr Address() const;

 private:
  friend struct detail::Access;
  explicit Listener(std::shared_ptr<detail::ListenerState> state);

  std::shared_ptr<detail::ListenerState> state_;
};

// Serves name with the security descriptor given in SDDL text. Fails when the text is not a
// valid descriptor or when the name is already served, by this or another process and account.
base::Result<Listener> Listen(std::string_view name, std::string_view sddl);

// Connects to the pipe. While every instance of the pipe is taken it tries again every
// kBusyRetry, until the deadline (ErrDeadline) or the context's end (its cause); a name that no
// one serves fails at once.
base::Result<Conn> Dial(std::string_view name, Deadline deadline = kNoDeadline);
base::Task<base::Result<Conn>> Dial(const base::Context& ctx, std::string name);

// A process's token: what the system says the process is. CurrentProcessToken() stands for the
// caller's own and needs no closing.
using Token = std::intptr_t;
Token CurrentProcessToken();

// The account of the process at the other end, as the system recorded it when the two ends met.
base::Result<Identity> PeerIdentity(const Conn& conn);
base::Result<Identity> ProcessIdentity(std::uint32_t pid);
base::Result<Identity> TokenIdentity(Token token);

}  // namespace velmora::winpipe
