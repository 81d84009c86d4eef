// velmora-vncserver: the VNC screen server's service on Linux. Linux only; never shipped.
//
// The service manager starts it as the service tvnserver with the argument "-service". It reads
// the server's settings key as the Windows server would and serves the console's display with
// x11vnc: on the port of RfbPort, on the loopback address alone when LoopbackOnly is 1, with the
// stored screen password (the 8 bytes of Password are x11vnc's password file as they stand),
// for any number of clients and shared. Settings that change while it runs take effect at its
// next start, as a restart is what the connector does after changing the password.
//
// For tests the installer may add one of two faults from the package to the command line:
// "--exposed" listens on every address whatever the settings say; "--silent" takes the port and
// never answers.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/fd_posix.h"
#include "internal/service/control_loop.h"
#include "internal/service/dispatcher.h"
#include "internal/tightvnc/settings.h"
#include "internal/winreg/registry.h"
#include "internal/winsession/console.h"

extern char** environ;

namespace {

using namespace velmora;
using base::Fd;

enum class Fault { kNone, kExposed, kSilent };

struct Settings {
  std::uint16_t port = 5900;
  bool loopback_only = false;
  std::array<std::uint8_t, 8> password{};
};

base::Result<Settings> ReadSettings() {
  const auto key = winreg::Registry::Machine().Open(tightvnc::kSettingsKey, winreg::Access::kRead);
  if (!key) return base::Fail("open the settings: {}", key.error());
  Settings settings;
  if (const auto port = key->Get("RfbPort"); port && *port && (*port)->AsDWord()) {
    const std::uint32_t number = *(*port)->AsDWord();
    if (number == 0 || number > 65535) return base::Fail("RfbPort {} is not a port", number);
    settings.port = static_cast<std::uint16_t>(number);
  }
  if (const auto loopback = key->Get("LoopbackOnly"); loopback && *loopback) {
    settings.loopback_only = (*loopback)->AsDWord() == 1U;
  }
  const auto password = key->Get(tightvnc::kPasswordName);
  if (!password || !*password || (*password)->type != winreg::Type::kBinary ||
      (*password)->data.size() != 8) {
    return base::Fail("the settings hold no screen password");
  }
  std::copy((*password)->data.begin(), (*password)->data.end(), settings.password.begin());
  return settings;
}

// The running server: x11vnc, or with the silent fault a socket that never answers.
struct Server {
  pid_t pid = -1;
  Fd pidfd;
  Fd silent;
};

base::Result<Server> StartX11vnc(const Settings& settings, Fault fault) {
  const winsession::ConsoleSource& console = winsession::SystemConsole();
  const std::uint32_t session = console.Console();
  const std::string display =
      session == winsession::kNoSession ? std::string() : console.Display(session);
  if (display.empty()) return base::Fail("the console has no display");
  // The password file lives only in memory and in x11vnc's descriptor table.
  Fd file(::memfd_create("vncpasswd", 0));
  if (file.Get() < 0 || ::write(file.Get(), settings.password.data(), 8) != 8) {
    return base::Fail("keep the password: {}", std::strerror(errno));
  }
  std::vector<std::string> args = {"/usr/bin/x11vnc",
                                   "-display",
                                   display,
                                   "-rfbport",
                                   std::to_string(settings.port),
                                   "-rfbauth",
                                   "/proc/self/fd/" + std::to_string(file.Get()),
                                   "-forever",
                                   "-shared",
                                   "-noxdamage",
                                   // A killed x11vnc would leave its shared memory behind.
                                   "-noshm",
                                   "-quiet"};
  if (settings.loopback_only && fault != Fault::kExposed) args.push_back("-localhost");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Server server;
  if (const int err = ::posix_spawn(&server.pid, argv[0], nullptr, nullptr, argv.data(), environ);
      err != 0) {
    return base::Fail("start x11vnc: {}", std::strerror(err));
  }
  server.pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, server.pid, 0)));
  if (server.pidfd.Get() < 0) return base::Fail("watch x11vnc: {}", std::strerror(errno));
  return server;
}

base::Result<Server> StartSilent(const Settings& settings) {
  Server server;
  server.silent = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(server.silent.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(server.silent.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
          0 ||
      ::listen(server.silent.Get(), 16) != 0) {
    return base::Fail("take port {}: {}", settings.port, std::strerror(errno));
  }
  return server;
}

base::Task<base::Result<void>> Serve(const base::Context& ctx, Server& server) {
  using boost::asio::experimental::awaitable_operators::operator||;
  if (server.pid < 0) {
    co_await ctx.Wait();
    co_return base::Result<void>();
  }
  boost::asio::posix::stream_descriptor ended(ctx.GetExecutor(), ::dup(server.pidfd.Get()));
  auto exited =
      ended.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
  auto stopped = ctx.Wait();
  const auto won = co_await (std::move(exited) || std::move(stopped));
  const bool by_itself = won.index() == 0;
  if (!by_itself) ::kill(server.pid, SIGTERM);
  // The process has ended, or ends at once on SIGTERM: the wait is short either way.
  int status = 0;
  for (int i = 0; i < 100 && ::waitpid(server.pid, &status, WNOHANG) == 0; ++i) {
    boost::asio::steady_timer pause(ctx.GetExecutor(), std::chrono::milliseconds(20));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
  if (::waitpid(server.pid, &status, WNOHANG) == 0) {
    ::kill(server.pid, SIGKILL);
    ::waitpid(server.pid, &status, 0);
  }
  if (by_itself) co_return base::Fail("x11vnc ended by itself (status {})", status);
  co_return base::Result<void>();
}

int Run(int argc, char** argv) {
  Fault fault = Fault::kNone;
  bool as_service = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-service")
      as_service = true;
    else if (arg == "--exposed")
      fault = Fault::kExposed;
    else if (arg == "--silent")
      fault = Fault::kSilent;
  }
  if (!as_service || !service::StartedAs(tightvnc::kServiceName)) {
    std::fprintf(stderr, "velmora-vncserver runs only as the service tvnserver (-service)\n");
    return 2;
  }
  boost::asio::io_context io;
  auto channel = service::Connect(io.get_executor(), tightvnc::kServiceName);
  if (!channel) {
    std::fprintf(stderr, "velmora-vncserver: %s\n", channel.error().Message().c_str());
    return 1;
  }
  const auto settings = ReadSettings();
  auto server = !settings                 ? base::Result<Server>(base::Fail(settings.error()))
                : fault == Fault::kSilent ? StartSilent(*settings)
                                          : StartX11vnc(*settings, fault);
  // Reported once the port is taken (or x11vnc started), so a start that returned means it.
  (void)(*channel)->Report(service::kStartPending);
  std::uint32_t code = 1;
  if (!server) {
    std::fprintf(stderr, "velmora-vncserver: %s\n", server.error().Message().c_str());
    (void)(*channel)->Report(service::Status{service::State::kStopped, false, {}, code});
    return static_cast<int>(code);
  }
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        service::Work work = [&](base::Context c) -> base::Task<base::Result<void>> {
          co_return co_await Serve(c, *server);
        };
        const service::Ending ending =
            co_await service::RunUntilStopped(**channel, std::move(work));
        if (!ending.result) {
          std::fprintf(stderr, "velmora-vncserver: %s\n", ending.result.error().Message().c_str());
        }
        code = ending.stopped && ending.result ? 0 : 1;
        (void)(*channel)->Report(service::Status{service::State::kStopped, false, {}, code});
        io.stop();
      },
      boost::asio::detached);
  io.run();
  return static_cast<int>(code);
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
