// Throughput of the VNC relay: a byte stream pushed both ways through the fake link server, the
// tunnel and a local TCP echo, against the same bytes through a plain loopback TCP echo in the
// same run. Prints MB/s of each, their ratio and the connector's peak RSS.
//
// The connector runs in a child process so that its peak RSS is measured alone.
//
//   relay_bench [MiB]   (default 64)
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/log.h"
#include "internal/tunnel/tunnel.h"
#include "tests/linkserver/echo.h"
#include "tests/linkserver/linkserver.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace velmora;

constexpr std::size_t kChunk = 32 * 1024;
constexpr std::size_t kWindow = 1024 * 1024;

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Pushes total bytes through send/receive with at most kWindow in flight; gives MB/s.
template <typename Send, typename Receive>
double Push(std::size_t total, Send send, Receive receive) {
  const std::string chunk(kChunk, 'b');
  std::size_t sent = 0, back = 0;
  const auto start = std::chrono::steady_clock::now();
  while (back < total) {
    if (sent < total && sent - back < kWindow) {
      send(chunk);
      sent += chunk.size();
    } else {
      const std::size_t n = receive();
      if (n == 0) return 0;
      back += n;
    }
  }
  return static_cast<double>(total) / 1e6 / Seconds(std::chrono::steady_clock::now() - start);
}

double PlainTcp(std::size_t total) {
  linkserver::EchoServer echo;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), echo.port()});
  std::vector<char> buffer(65536);
  return Push(
      total, [&](const std::string& chunk) { asio::write(socket, asio::buffer(chunk)); },
      [&]() -> std::size_t {
        boost::system::error_code ec;
        const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
        return ec ? 0 : n;
      });
}

// The connector's side, in a process of its own so that its peak RSS is its own: a tunnel to
// the server's port with the echo port as its screen, until the server revokes it.
[[noreturn]] void RunConnector(int ports_fd) {
  std::array<std::uint16_t, 2> ports{};
  if (read(ports_fd, ports.data(), sizeof ports) != sizeof ports) _exit(2);
  asio::io_context io;
  tunnel::Options o;
  o.Server = "http://127.0.0.1:" + std::to_string(ports[0]);
  o.DeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
  o.Seed = base::Secret(std::string(32, 'k'));
  o.ScreenPassword = base::Secret("bench");
  o.Target = "127.0.0.1:" + std::to_string(ports[1]);
  o.Version = "1.75.0";
  o.OS = "bench";
  o.Agent = "linux/amd64";
  auto made = tunnel::Tunnel::New(std::move(o));
  if (!made) {
    std::fprintf(stderr, "tunnel: %s\n", made.error().Message().c_str());
    _exit(1);
  }
  const auto ctx = base::Context::Background(io.get_executor());
  asio::co_spawn(
      io, [t = *made, ctx]() -> base::Task<base::Result<void>> { co_return co_await t->Run(ctx); },
      [&io](std::exception_ptr, base::Result<void>) { io.stop(); });
  io.run();
  _exit(0);
}

struct RelayResult {
  double rate = 0;
  long peak_rss_kib = 0;
};

RelayResult Relay(std::size_t total) {
  std::array<int, 2> pipe_fds{};
  if (pipe(pipe_fds.data()) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[1]);
    RunConnector(pipe_fds[0]);
  }
  close(pipe_fds[0]);
  RelayResult out;
  {
    linkserver::LinkServer server;
    linkserver::EchoServer echo;
    const std::array<std::uint16_t, 2> ports = {server.port(), echo.port()};
    if (write(pipe_fds[1], ports.data(), sizeof ports) != sizeof ports) return {};
    close(pipe_fds[1]);
    auto control = server.NextControl(10s);
    if (control != nullptr && control->NextText(R"({"t":"hello")")) {
      const std::string sid = linkserver::NewStreamID();
      server.AcceptStream(sid);
      control->SendText(linkserver::OpenMessage(sid));
      auto stream = server.NextStream(5s);
      if (stream != nullptr && stream->Next(5s)) {
        out.rate = Push(
            total, [&](const std::string& chunk) { stream->SendBinary(chunk); },
            [&]() -> std::size_t {
              auto m = stream->Next(10s);
              return m ? m->data.size() : 0;
            });
      }
    }
    // Revocation ends the connector's run loop, and with it the process; a connector that never
    // reached the server would retry for ever.
    if (control != nullptr) {
      control->Close(4403, "revoked");
    } else {
      kill(child, SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
  }
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  out.peak_rss_kib = usage.ru_maxrss;
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t total = mib * 1024 * 1024;
  // The connector's process starts first, before this one grows threads and buffers.
  const RelayResult relay = Relay(total);
  const double plain = PlainTcp(total);
  std::printf("bytes each way: %zu MiB\n", mib);
  std::printf("plain loopback TCP: %.1f MB/s\n", plain);
  std::printf("relay (link server, tunnel, local echo): %.1f MB/s\n", relay.rate);
  std::printf("relay / plain: %.3f\n", plain > 0 ? relay.rate / plain : 0.0);
  std::printf("connector peak RSS: %ld KiB\n", relay.peak_rss_kib);
  return relay.rate > 0 ? 0 : 1;
}
