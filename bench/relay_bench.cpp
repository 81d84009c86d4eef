// Throughput of the VNC relay: a byte stream pushed both ways through the fake link server, the
// tunnel and a local TCP echo, against the same bytes through a plain loopback TCP echo in the
// same run. Prints MB/s of each, their ratio and the process's peak RSS.
//
//   relay_bench [MiB]   (default 64)
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>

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

double Relay(std::size_t total) {
  linkserver::LinkServer server;
  linkserver::EchoServer echo;
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread thread([&io] { io.run(); });

  tunnel::Options o;
  o.Server = server.Server();
  o.DeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
  o.Seed = base::Secret(std::string(32, 'k'));
  o.ScreenPassword = base::Secret("bench");
  o.Target = echo.Target();
  o.Version = "1.75.0";
  o.OS = "bench";
  o.Agent = "linux/amd64";
  auto made = tunnel::Tunnel::New(std::move(o));
  if (!made) {
    std::fprintf(stderr, "tunnel: %s\n", made.error().Message().c_str());
    std::exit(1);
  }
  const auto ctx = base::Context::Background(io.get_executor());
  std::promise<void> ended;
  asio::co_spawn(
      io, [t = *made, ctx]() -> base::Task<base::Result<void>> { co_return co_await t->Run(ctx); },
      [&ended](std::exception_ptr, base::Result<void>) { ended.set_value(); });

  double rate = 0;
  auto control = server.NextControl(5s);
  if (control != nullptr && control->NextText(R"({"t":"hello")")) {
    const std::string sid = linkserver::NewStreamID();
    server.AcceptStream(sid);
    control->SendText(linkserver::OpenMessage(sid));
    auto stream = server.NextStream(5s);
    if (stream != nullptr && stream->Next(5s)) {
      rate = Push(
          total, [&](const std::string& chunk) { stream->SendBinary(chunk); },
          [&]() -> std::size_t {
            auto m = stream->Next(10s);
            return m ? m->data.size() : 0;
          });
    }
  }
  asio::post(io, [ctx] { ctx.Cancel(); });
  ended.get_future().wait_for(10s);
  made->reset();
  work.reset();
  io.stop();
  thread.join();
  return rate;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const std::size_t total = mib * 1024 * 1024;
  const double plain = PlainTcp(total);
  const double relay = Relay(total);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("bytes each way: %zu MiB\n", mib);
  std::printf("plain loopback TCP: %.1f MB/s\n", plain);
  std::printf("relay (link server, tunnel, local echo): %.1f MB/s\n", relay);
  std::printf("relay / plain: %.3f\n", plain > 0 ? relay / plain : 0.0);
  // One process holds the tunnel and its test peers; the figure bounds the connector's own.
  std::printf("peak RSS: %ld KiB\n", usage.ru_maxrss);
  return relay > 0 ? 0 : 1;
}
