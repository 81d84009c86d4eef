// The Linux stand-in: the manager starts a service's program with an inherited SOCK_SEQPACKET
// socket whose number is in VELMORA_SERVICE_FD and the service's name in VELMORA_SERVICE_NAME.
// Each packet is one line: a control word from the manager, a status line from the service.
// Only a socket whose other end belongs to root counts, so no other account can pose as the
// manager.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "internal/base/async.h"
#include "internal/service/dispatcher.h"

namespace velmora::service {
namespace {

namespace asio = boost::asio;

constexpr const char* kNameVariable = "VELMORA_SERVICE_NAME";
constexpr const char* kFdVariable = "VELMORA_SERVICE_FD";

// The manager's socket, when this process was started as the service name.
std::optional<int> ManagerSocket(std::string_view name) {
  const char* given_name = std::getenv(kNameVariable);
  const char* given_fd = std::getenv(kFdVariable);
  if (given_name == nullptr || given_fd == nullptr || name != given_name) return std::nullopt;
  int fd = -1;
  const std::string_view text(given_fd);
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || end != text.data() + text.size() || fd < 3) return std::nullopt;
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) {
    return std::nullopt;
  }
  struct ucred peer {};
  size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) {
    return std::nullopt;
  }
  return fd;
}

class SocketChannel final : public Channel {
 public:
  SocketChannel(const base::Executor& executor, int fd) : socket_(executor, fd) {}

  base::Task<base::Result<Control>> Next(const base::Context& ctx) override {
    for (;;) {
      std::array<char, 256> packet{};
      const ssize_t got =
          ::recv(socket_.native_handle(), packet.data(), packet.size(), MSG_DONTWAIT);
      if (got == 0) co_return Control::kShutdown;
      if (got > 0) {
        std::string_view word(packet.data(), static_cast<std::size_t>(got));
        while (word.ends_with('\n')) word.remove_suffix(1);
        co_return ControlOf(word);
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        co_return Control::kShutdown;
      }
      auto readable =
          socket_.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
      auto waited = co_await base::Until(ctx, std::move(readable));
      if (!waited) co_return base::Fail(waited.error());
    }
  }

  base::Result<void> Report(const Status& status) override {
    const std::string line = StatusLine(status);
    if (::send(socket_.native_handle(), line.data(), line.size(), MSG_NOSIGNAL) < 0) {
      return base::Fail("report the status: {}", base::Error(std::strerror(errno)));
    }
    return {};
  }

 private:
  asio::posix::stream_descriptor socket_;
};

}  // namespace

bool StartedAs(std::string_view name) { return ManagerSocket(name).has_value(); }

base::Result<std::unique_ptr<Channel>> Connect(const base::Executor& executor,
                                               std::string_view name) {
  const auto fd = ManagerSocket(name);
  if (!fd) return base::Fail("the service manager did not start this process as {}", name);
  const int own = ::fcntl(*fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0)
    return base::Fail("take the service manager's socket: {}", base::Error(std::strerror(errno)));
  ::close(*fd);
  return std::unique_ptr<Channel>(std::make_unique<SocketChannel>(executor, own));
}

}  // namespace velmora::service
