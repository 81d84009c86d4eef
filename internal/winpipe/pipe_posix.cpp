// Pipes as Unix stream sockets: \\.\pipe\NAME is the socket file /run/velmora-pipe/name, the name
// in ASCII lower case, in a folder that only root can write, so nobody else can take a name.
// The file's owner, group, mode and access-list entries come from the pipe's descriptor: the
// kernel refuses a client that it does not admit at connect, before the client can take the
// place of one that it does. Beside it, name.lock is locked by the one listener that serves the
// name, so a second server fails as a second first instance would, and a name whose lock nobody
// holds any more is stale and removed. The listen queue holds one client, like the one instance
// that waits for a client; while it is taken a client's connect would block, which is what makes
// Dial see a busy pipe.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/async.h"
#include "internal/base/fd_posix.h"
#include "internal/winacl/sddl.h"
#include "internal/winpipe/access_posix.h"
#include "internal/winpipe/identity_posix.h"
#include "internal/winpipe/pipe.h"
#include "internal/winpipe/waiter.h"

namespace velmora::winpipe {
namespace detail {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
constexpr std::string_view kFolder = "/run/velmora-pipe";
constexpr std::string_view kLockSuffix = ".lock";
constexpr int kBufferSize = 65536;

using base::Fd;

base::Error SystemError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// The three ways the system says the other side is gone read as end of input.
base::Error MapError(std::string_view what, int err) {
  if (err == EPIPE || err == ECONNRESET || err == ENOTCONN) return ErrEndOfInput;
  return SystemError(what, err);
}

struct Address {
  sockaddr_un sockaddr{};
  socklen_t size = 0;
  std::string path;  // the socket file
};

base::Result<Address> AddressOf(std::string_view name) {
  const auto invalid = [&](std::string_view why) {
    return base::Fail("the pipe name \"{}\" is not valid: {}", name, why);
  };
  if (name.size() < kPrefix.size()) return invalid("it must start with \\\\.\\pipe\\");
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kPrefix[i]) {
      return invalid("it must start with \\\\.\\pipe\\");
    }
  }
  const std::string_view rest = name.substr(kPrefix.size());
  if (rest.empty()) return invalid("it has no name after the prefix");
  if (rest.find('\\') != std::string_view::npos || rest.find('\0') != std::string_view::npos) {
    return invalid("it holds a backslash or a NUL");
  }
  if (rest.find('/') != std::string_view::npos || rest == "." || rest == ".." ||
      rest.ends_with(kLockSuffix)) {
    return invalid("it holds a slash or names no pipe");
  }
  Address address;
  address.sockaddr.sun_family = AF_UNIX;
  const std::size_t room = sizeof address.sockaddr.sun_path - 2 - kFolder.size();
  if (rest.size() > room) return invalid(fmt::format("it is longer than {} bytes", room));
  address.path = std::string(kFolder) + "/";
  for (const char ch : rest) {
    address.path += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  }
  std::memcpy(address.sockaddr.sun_path, address.path.data(), address.path.size());
  address.size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.path.size() + 1);
  return address;
}

base::Result<Fd> NewSocket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.Get() < 0) return base::Fail(SystemError("create a socket", errno));
  for (const int option : {SO_SNDBUF, SO_RCVBUF}) {
    ::setsockopt(fd.Get(), SOL_SOCKET, option, &kBufferSize, sizeof kBufferSize);
  }
  return fd;
}

// The folder of the pipes: made by root, and refused unless only root can write it. Others may
// pass through it to a name they know, not list it.
base::Result<void> PipeFolder() {
  const std::string folder(kFolder);
  if (::mkdir(folder.c_str(), 0711) != 0 && errno != EEXIST) {
    return base::Fail(SystemError(fmt::format("make {}", folder), errno));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return base::Fail(SystemError(fmt::format("read {}", folder), errno));
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != 0 || (info.st_mode & 022) != 0) {
    return base::Fail("{} is not a folder that root alone can write", folder);
  }
  return {};
}

// Takes the name's lock without waiting: "it is already served" when another listener holds it.
// A lock file removed by its last holder while this one waited is made anew.
base::Result<Fd> LockName(const std::string& socket_path) {
  const std::string path = socket_path + std::string(kLockSuffix);
  for (;;) {
    Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (lock.Get() < 0) return base::Fail(SystemError("lock the name", errno));
    if (::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return base::Fail(base::Error("it is already served"));
      return base::Fail(SystemError("lock the name", errno));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.Get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      return lock;
    }
  }
}

// Removes the files of every name whose lock nobody holds: their servers ended without closing.
void RemoveStaleNames(const std::string& own_path) {
  const std::string folder(kFolder);
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> locks;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view file = entry->d_name;
    if (!file.ends_with(kLockSuffix)) continue;
    const std::string path = folder + "/" + std::string(file);
    if (path != own_path + std::string(kLockSuffix)) locks.push_back(path);
  }
  ::closedir(dir);
  for (const std::string& path : locks) {
    const Fd lock(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
    if (lock.Get() < 0 || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    ::unlink(path.substr(0, path.size() - kLockSuffix.size()).c_str());
    ::unlink(path.c_str());
  }
}

// How long until the deadline, for poll: -1 for none, at least 0.
int PollTimeout(Deadline deadline) {
  if (deadline == kNoDeadline) return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 1 << 30));
}

bool Passed(Deadline deadline) {
  return deadline != kNoDeadline && std::chrono::steady_clock::now() >= deadline;
}

// Waits until fd is ready for events, the deadline passes (ErrDeadline) or Close shuts the socket
// down, which wakes the poll; the caller's next step sees the close.
base::Result<void> WaitBlocking(int fd, short events, Deadline deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int timeout = PollTimeout(deadline);
    const int ready = ::poll(&entry, 1, timeout);
    if (ready > 0) return {};
    if (ready == 0) {
      if (detail::Passed(deadline)) return base::Fail(ErrDeadline);
      continue;  // woke a little early
    }
    if (errno != EINTR) return base::Fail(SystemError("wait for the pipe", errno));
  }
}

// The same wait for a task: on the io_context, ended early by the deadline, by Close or by ctx.
base::Task<base::Result<void>> WaitAsync(Waiter& waiter, int fd,
                                         asio::posix::descriptor_base::wait_type what,
                                         Deadline deadline, const base::Context& ctx) {
  const base::Context wait =
      deadline == kNoDeadline ? ctx.WithCancel() : ctx.WithDeadline(deadline, ErrDeadline);
  auto watch = waiter.Register(wait);
  if (!watch) co_return base::Fail(watch.error());
  // A descriptor of its own for the reactor, so that the reader and the writer wait apart and
  // the socket is never registered beyond the wait.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) co_return base::Fail(SystemError("wait for the pipe", errno));
  asio::posix::stream_descriptor watcher(co_await asio::this_coro::executor, copy);
  auto ready =
      co_await base::Until(wait, watcher.async_wait(what, asio::as_tuple(asio::use_awaitable)));
  if (!ready) co_return base::Fail(ready.error());
  if (const auto [ec] = *ready; ec) {
    co_return base::Fail(SystemError("wait for the pipe", ec.value()));
  }
  co_return base::Result<void>();
}

// One step of an operation: its result, or nothing when it has to wait.
template <typename T>
using Step = std::optional<base::Result<T>>;

}  // namespace

struct ConnState {
  ConnState(Fd socket, std::string pipe_name, bool server_end)
      : fd(std::move(socket)), name(std::move(pipe_name)), server(server_end) {}

  Deadline ReadDeadline() {
    const std::lock_guard lock(deadline_mu);
    return read_deadline;
  }
  Deadline WriteDeadline() {
    const std::lock_guard lock(deadline_mu);
    return write_deadline;
  }

  Step<std::size_t> TryRead(std::span<std::uint8_t> buffer) {
    if (waiter.Closed()) return base::Fail(ErrClosed);
    for (;;) {
      const ssize_t got = ::recv(fd.Get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (got > 0) return static_cast<std::size_t>(got);
      if (got == 0) return base::Fail(ErrEndOfInput);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return base::Fail(MapError("read from the pipe", errno));
    }
  }

  // Writes what it can of the rest; done once nothing is left.
  Step<std::size_t> TryWrite(std::span<const std::uint8_t> bytes, std::size_t& written) {
    while (written < bytes.size()) {
      if (waiter.Closed()) return Failed(ErrClosed, written);
      const ssize_t sent = ::send(fd.Get(), bytes.data() + written, bytes.size() - written,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
        written += static_cast<std::size_t>(sent);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
      return Failed(MapError("write to the pipe", errno), written);
    }
    return written;
  }

  static base::Result<std::size_t> Failed(const base::Error& err, std::size_t written) {
    if (written == 0) return base::Fail(err);
    return base::Fail(
        base::Error::WithPayload(err.Message(), PartlyWritten{written}, std::vector{err}));
  }

  void Close() {
    waiter.Close([this] { ::shutdown(fd.Get(), SHUT_RDWR); }, [this] { fd.Reset(); });
  }

  Fd fd;  // valid while an operation of the waiter runs, and until Close
  const std::string name;
  const bool server;
  mutable Waiter waiter;
  Turn read_turn;
  Turn write_turn;
  std::mutex deadline_mu;
  Deadline read_deadline = kNoDeadline;   // guarded by deadline_mu
  Deadline write_deadline = kNoDeadline;  // guarded by deadline_mu
};

struct ListenerState {
  ListenerState(Fd socket, std::string pipe_name, FileAccess file_access, std::string socket_path,
                Fd name_lock_fd)
      : fd(std::move(socket)),
        name(std::move(pipe_name)),
        access(std::move(file_access)),
        path(std::move(socket_path)),
        name_lock(std::move(name_lock_fd)) {}

  Deadline AcceptDeadline() {
    const std::lock_guard lock(deadline_mu);
    return deadline;
  }

  // The next admitted client, if one waits; clients the descriptor refuses are closed unread.
  Step<std::shared_ptr<ConnState>> TryAccept() {
    for (;;) {
      if (waiter.Closed()) return base::Fail(ErrClosed);
      Fd client(::accept4(fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (client.Get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        return base::Fail(SystemError("accept a client", errno));
      }
      if (!Admits(client.Get())) continue;
      return std::make_shared<ConnState>(std::move(client), name, true);
    }
  }

  // The kernel has admitted the client by the socket file's permissions; this checks the same
  // rule again, on the kernel's record of the client, without a look-up.
  bool Admits(int client) const {
    const auto credentials = PeerCredentials(client);
    return credentials && detail::Admits(access, *credentials);
  }

  // The name is given up with the socket: its file goes, then its lock.
  void Close() {
    waiter.Close([this] { ::shutdown(fd.Get(), SHUT_RDWR); },
                 [this] {
                   fd.Reset();
                   ::unlink(path.c_str());
                   ::unlink((path + std::string(kLockSuffix)).c_str());
                   name_lock.Reset();
                 });
  }

  Fd fd;
  const std::string name;
  const FileAccess access;
  const std::string path;
  Fd name_lock;  // held (flock) while the name is served
  Waiter waiter;
  std::mutex deadline_mu;
  Deadline deadline = kNoDeadline;  // guarded by deadline_mu
};

struct Access {
  static Conn MakeConn(std::shared_ptr<ConnState> state) { return Conn(std::move(state)); }
  static Listener MakeListener(std::shared_ptr<ListenerState> state) {
    return Listener(std::move(state));
  }
  static const ConnState& StateOf(const Conn& conn) { return *conn.state_; }
};

namespace {

enum class DialStep { kConnected, kBusy };

// One connect: connected, busy (every instance taken), or an error for a name nobody serves.
base::Result<DialStep> TryConnect(int fd, const Address& address, std::string_view name) {
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.sockaddr), address.size) == 0) {
      return DialStep::kConnected;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return DialStep::kBusy;
    if (errno == ECONNREFUSED || errno == ENOENT) {
      return base::Fail("open the pipe {}: nobody serves it", name);
    }
    if (errno == EACCES) return base::Fail("open the pipe {}: access is denied", name);
    return base::Fail(SystemError(fmt::format("open the pipe {}", name), errno));
  }
}

}  // namespace
}  // namespace detail

using detail::Access;
using detail::ConnState;
using detail::ListenerState;

// --- Conn

Conn::Conn(std::shared_ptr<ConnState> state) : state_(std::move(state)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Conn::~Conn() { Close(); }

base::Result<std::size_t> Conn::Read(std::span<std::uint8_t> buffer) {
  ConnState& s = *state_;
  s.read_turn.Lock();
  const detail::TurnHeld turn(s.read_turn);
  const auto op = s.waiter.Begin(true);
  if (!op) return base::Fail(op.error());
  if (buffer.empty()) return 0;
  const Deadline deadline = s.ReadDeadline();
  for (;;) {
    if (auto step = s.TryRead(buffer)) return std::move(*step);
    const auto waited = detail::WaitBlocking(s.fd.Get(), POLLIN, deadline);
    if (!waited) return base::Fail(waited.error());
  }
}

base::Task<base::Result<std::size_t>> Conn::Read(const base::Context& ctx,
                                                 std::span<std::uint8_t> buffer) {
  const std::shared_ptr<ConnState> s = state_;
  const base::Result<void> locked = co_await s->read_turn.Lock(ctx);
  if (!locked) co_return base::Fail(locked.error());
  const detail::TurnHeld turn(s->read_turn);
  const auto op = s->waiter.Begin(false);
  if (!op) co_return base::Fail(op.error());
  if (buffer.empty()) co_return 0;
  const Deadline deadline = s->ReadDeadline();
  for (;;) {
    if (auto step = s->TryRead(buffer)) co_return std::move(*step);
    const base::Result<void> waited = co_await detail::WaitAsync(
        s->waiter, s->fd.Get(), boost::asio::posix::descriptor_base::wait_read, deadline, ctx);
    if (!waited) co_return base::Fail(waited.error());
  }
}

base::Result<std::size_t> Conn::Write(std::span<const std::uint8_t> bytes) {
  ConnState& s = *state_;
  s.write_turn.Lock();
  const detail::TurnHeld turn(s.write_turn);
  const auto op = s.waiter.Begin(true);
  if (!op) return base::Fail(op.error());
  const Deadline deadline = s.WriteDeadline();
  std::size_t written = 0;
  for (;;) {
    if (auto step = s.TryWrite(bytes, written)) return std::move(*step);
    const auto waited = detail::WaitBlocking(s.fd.Get(), POLLOUT, deadline);
    if (!waited) return ConnState::Failed(waited.error(), written);
  }
}

base::Task<base::Result<std::size_t>> Conn::Write(const base::Context& ctx,
                                                  std::span<const std::uint8_t> bytes) {
  const std::shared_ptr<ConnState> s = state_;
  const base::Result<void> locked = co_await s->write_turn.Lock(ctx);
  if (!locked) co_return base::Fail(locked.error());
  const detail::TurnHeld turn(s->write_turn);
  const auto op = s->waiter.Begin(false);
  if (!op) co_return base::Fail(op.error());
  const Deadline deadline = s->WriteDeadline();
  std::size_t written = 0;
  for (;;) {
    if (auto step = s->TryWrite(bytes, written)) co_return std::move(*step);
    const base::Result<void> waited = co_await detail::WaitAsync(
        s->waiter, s->fd.Get(), boost::asio::posix::descriptor_base::wait_write, deadline, ctx);
    if (!waited) co_return ConnState::Failed(waited.error(), written);
  }
}

void Conn::Close() {
  if (state_) state_->Close();
}

void Conn::SetDeadline(Deadline deadline) {
  const std::lock_guard lock(state_->deadline_mu);
  state_->read_deadline = deadline;
  state_->write_deadline = deadline;
}

void Conn::SetReadDeadline(Deadline deadline) {
  const std::lock_guard lock(state_->deadline_mu);
  state_->read_deadline = deadline;
}

void Conn::SetWriteDeadline(Deadline deadline) {
  const std::lock_guard lock(state_->deadline_mu);
  state_->write_deadline = deadline;
}

Addr Conn::LocalAddr() const { return Addr{state_->name}; }
Addr Conn::RemoteAddr() const { return Addr{state_->name}; }

base::Result<std::uint32_t> Conn::PeerPID() const {
  const auto op = state_->waiter.Begin(true);
  if (!op) return base::Fail(op.error());
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(state_->fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return base::Fail(detail::SystemError("read the peer's process id", errno));
  }
  return static_cast<std::uint32_t>(peer.pid);
}

base::Result<Identity> PeerIdentity(const Conn& conn) {
  const ConnState& s = Access::StateOf(conn);
  const auto op = s.waiter.Begin(true);
  if (!op) return base::Fail(op.error());
  const auto credentials = detail::PeerCredentials(s.fd.Get());
  if (!credentials) return base::Fail(credentials.error());
  return detail::IdentityOf(*credentials);
}

// --- Listener

Listener::Listener(std::shared_ptr<ListenerState> state) : state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Listener::~Listener() { Close(); }

base::Result<Listener> Listen(std::string_view name, std::string_view sddl) {
  auto list = winacl::ParseSDDL(sddl);
  if (!list) return base::Fail(list.error());
  const auto address = detail::AddressOf(name);
  if (!address) return base::Fail(address.error());
  const auto failed = [&](std::string_view what, int err) {
    return base::Fail(detail::SystemError(fmt::format("serve the pipe {}: {}", name, what), err));
  };
  if (auto folder = detail::PipeFolder(); !folder) {
    return base::Fail("serve the pipe {}: {}", name, folder.error());
  }
  auto lock = detail::LockName(address->path);
  if (!lock) return base::Fail("serve the pipe {}: {}", name, lock.error());
  detail::RemoveStaleNames(address->path);

  const detail::FileAccess access = detail::AccessOf(*list);
  auto fd = detail::NewSocket();
  if (!fd) return base::Fail(fd.error());
  // A file left by a server that ended without closing goes; the lock says it is not in use.
  ::unlink(address->path.c_str());
  if (::bind(fd->Get(), reinterpret_cast<const sockaddr*>(&address->sockaddr), address->size) !=
      0) {
    return failed("bind", errno);
  }
  // Clients are refused (nobody listens) until the file grants what the descriptor grants.
  if (auto applied = detail::Apply(access, address->path); !applied) {
    ::unlink(address->path.c_str());
    return base::Fail("serve the pipe {}: {}", name, applied.error());
  }
  if (::listen(fd->Get(), 0) != 0) {
    const int err = errno;
    ::unlink(address->path.c_str());
    return failed("listen", err);
  }
  return Access::MakeListener(std::make_shared<ListenerState>(
      std::move(*fd), std::string(name), access, address->path, std::move(*lock)));
}

base::Result<Conn> Listener::Accept() {
  ListenerState& s = *state_;
  const auto op = s.waiter.Begin(true);
  if (!op) return base::Fail(op.error());
  const Deadline deadline = s.AcceptDeadline();
  for (;;) {
    if (auto step = s.TryAccept()) {
      if (!*step) return base::Fail(step->error());
      return Access::MakeConn(std::move(**step));
    }
    const auto waited = detail::WaitBlocking(s.fd.Get(), POLLIN, deadline);
    if (!waited) return base::Fail(waited.error());
  }
}

base::Task<base::Result<Conn>> Listener::Accept(const base::Context& ctx) {
  const std::shared_ptr<ListenerState> s = state_;
  const auto op = s->waiter.Begin(false);
  if (!op) co_return base::Fail(op.error());
  const Deadline deadline = s->AcceptDeadline();
  for (;;) {
    if (auto step = s->TryAccept()) {
      if (!*step) co_return base::Fail(step->error());
      co_return Access::MakeConn(std::move(**step));
    }
    const base::Result<void> waited = co_await detail::WaitAsync(
        s->waiter, s->fd.Get(), boost::asio::posix::descriptor_base::wait_read, deadline, ctx);
    if (!waited) co_return base::Fail(waited.error());
  }
}

void Listener::SetDeadline(Deadline deadline) {
  const std::lock_guard lock(state_->deadline_mu);
  state_->deadline = deadline;
}

void Listener::Close() {
  if (state_) state_->Close();
}

Addr Listener::Address() const { return Addr{state_->name}; }

// --- Dial

base::Result<Conn> Dial(std::string_view name, Deadline deadline) {
  const auto address = detail::AddressOf(name);
  if (!address) return base::Fail(address.error());
  for (;;) {
    auto fd = detail::NewSocket();
    if (!fd) return base::Fail(fd.error());
    const auto step = detail::TryConnect(fd->Get(), *address, name);
    if (!step) return base::Fail(step.error());
    if (*step == detail::DialStep::kConnected) {
      return Access::MakeConn(
          std::make_shared<ConnState>(std::move(*fd), std::string(name), false));
    }
    if (detail::Passed(deadline)) return base::Fail(ErrDeadline);
    auto pause = std::chrono::steady_clock::duration(kBusyRetry);
    if (deadline != kNoDeadline)
      pause = std::min(pause, deadline - std::chrono::steady_clock::now());
    std::this_thread::sleep_for(pause);
  }
}

base::Task<base::Result<Conn>> Dial(const base::Context& ctx, std::string pipe) {
  const auto address = detail::AddressOf(pipe);
  if (!address) co_return base::Fail(address.error());
  for (;;) {
    if (ctx.Done()) co_return base::Fail(*ctx.Cause());
    auto fd = detail::NewSocket();
    if (!fd) co_return base::Fail(fd.error());
    const auto step = detail::TryConnect(fd->Get(), *address, pipe);
    if (!step) co_return base::Fail(step.error());
    if (*step == detail::DialStep::kConnected) {
      co_return Access::MakeConn(std::make_shared<ConnState>(std::move(*fd), pipe, false));
    }
    const base::Result<void> slept = co_await base::Sleep(ctx, kBusyRetry);
    if (!slept) co_return base::Fail(slept.error());
  }
}

}  // namespace velmora::winpipe
