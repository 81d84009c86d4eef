// Speed and cost of the VNC relay. In one run the same bytes go both ways, from the same driver to
// the same local TCP echo, through:
//   - a plain loopback TCP copy (the ceiling),
//   - the fake link server, the connector's tunnel and the echo, with whole frames from the server,
//   - the same with the server's messages cut in 4 KiB frames, as some servers send them,
//   - websockify, a widely used WebSocket-to-TCP bridge, as the field's reference.
// The connector and websockify each run in a process of their own, so that their CPU time and the
// connector's peak RSS are theirs alone. Each figure is the median of the runs.
// A CPU figure moves with the machine from day to day, so beside the connector's CPU while it
// relays (from the stream's open to the pump's end, without the process's start-up) the bench
// prints its own echo thread's CPU over the same time, which moves the same bytes once each way,
// and the connector's figure as a ratio to it.
//
//   relay_bench [MiB each way, default 512] [runs, default 5]
//   relay_bench --connector SERVER_PORT ECHO_PORT   the connector's process, started by the bench
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/clocks.h"
#include "internal/base/log.h"
#include "internal/net/dialer.h"
#include "internal/net/websocket.h"
#include "internal/tunnel/tunnel.h"
#include "tests/linkserver/echo.h"
#include "tests/linkserver/linkserver.h"
#include "tests/linkserver/pump.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using namespace velmora;
using linkserver::PumpOptions;
using linkserver::PumpResult;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kMessage = 32 * 1024;  // what the connector sends towards the server
constexpr std::size_t kFragment = 4 * 1024;
constexpr char kWebsockify[] = "/usr/bin/websockify";

struct Sample {
  double rate = 0;         // MB/s of one way
  double cpu_seconds = 0;  // user + system of the relaying process
  double user_seconds = 0;
  long peak_rss_kib = 0;    // the connector's
  double relaying_cpu = 0;  // the connector's, from the stream's open to the pump's end
  double echo_cpu = 0;      // the bench's echo thread, over the same time
  bool ok = false;
};

double Anchored(const Sample& s) { return s.echo_cpu > 0 ? s.relaying_cpu / s.echo_cpu : 0; }

// CPU seconds per GB relayed, both directions counted.
double CpuPerGB(const Sample& s, std::size_t each_way) {
  return s.cpu_seconds / (2.0 * static_cast<double>(each_way) / 1e9);
}

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Runs a task on a fresh io_context of this thread to its end.
template <typename T>
T RunHere(std::function<base::Task<T>()> make) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, make(), [&out](std::exception_ptr, T value) { out = std::move(value); });
  io.run();
  return out.value_or(T{});
}

struct Cpu {
  double user = 0;
  double system = 0;
};

// Waits for a child with a bound, killing it when it does not end; gives its CPU time.
Cpu Reap(pid_t child, std::chrono::seconds bound) {
  rusage usage{};
  int status = 0;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (wait4(child, &status, WNOHANG, &usage) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(child, SIGKILL);
      wait4(child, &status, 0, &usage);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  return {Seconds(usage.ru_utime), Seconds(usage.ru_stime)};
}

// ---- The connector's process.

long PeakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// A tunnel to the server's port with the echo port as its screen, until the server revokes it;
// then prints its peak RSS for the bench.
int RunConnector(const char* server_port, const char* echo_port) {
  asio::io_context io;
  tunnel::Options o;
  o.Server = std::string("http://127.0.0.1:") + server_port;
  o.DeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
  o.Seed = base::Secret(std::string(32, 'k'));
  o.ScreenPassword = base::Secret("bench");
  o.Target = std::string("127.0.0.1:") + echo_port;
  o.Version = "1.75.0";
  o.OS = "bench";
  o.Agent = "linux/amd64";
  auto made = tunnel::Tunnel::New(std::move(o));
  if (!made) {
    std::fprintf(stderr, "tunnel: %s\n", made.error().Message().c_str());
    return 1;
  }
  const auto ctx = base::Context::Background(io.get_executor());
  asio::co_spawn(
      io, [t = *made, ctx]() -> base::Task<base::Result<void>> { co_return co_await t->Run(ctx); },
      [&io](std::exception_ptr, base::Result<void>) { io.stop(); });
  io.run();
  std::printf("%ld\n", PeakRssKib());
  return 0;
}

// ---- The runs.

Sample Plain(const linkserver::EchoServer& echo, std::size_t total) {
  const PumpOptions options{.bytes = total, .message = kMessage};
  const PumpResult pumped = RunHere<PumpResult>([&]() -> base::Task<PumpResult> {
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    auto [ec] =
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), echo.port()}, kAwait);
    if (ec) co_return PumpResult{};
    co_return co_await linkserver::Pump(
        options,
        [&socket](std::string_view data) -> base::Task<bool> {
          auto [wec, n] = co_await asio::async_write(socket, asio::buffer(data), kAwait);
          co_return !wec;
        },
        [&socket](std::span<char> buffer) -> base::Task<std::optional<std::size_t>> {
          auto [rec, n] =
              co_await socket.async_read_some(asio::buffer(buffer.data(), buffer.size()), kAwait);
          if (rec) co_return std::nullopt;
          co_return n;
        });
  });
  return {.rate = pumped.Rate(), .ok = pumped.Complete(options)};
}

// Starts this program as the connector, its standard output into a pipe.
pid_t StartConnector(std::uint16_t server_port, std::uint16_t echo_port, int& output) {
  const std::string server = std::to_string(server_port);
  const std::string target = std::to_string(echo_port);
  std::array<int, 2> pipe_fds{};
  if (pipe2(pipe_fds.data(), O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    dup2(pipe_fds[1], STDOUT_FILENO);
    execl("/proc/self/exe", "relay_bench", "--connector", server.c_str(), target.c_str(), nullptr);
    _exit(127);
  }
  close(pipe_fds[1]);
  output = pipe_fds[0];
  return child;
}

std::vector<pid_t> Tasks() {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    out.push_back(static_cast<pid_t>(std::stol(entry.path().filename().string())));
  }
  return out;
}

Sample Relay(const linkserver::EchoServer& echo, clockid_t echo_clock, std::size_t total,
             std::size_t fragment) {
  linkserver::LinkServer server;
  int output = -1;
  const pid_t child = StartConnector(server.port(), echo.port(), output);
  if (child < 0) return {};
  const PumpOptions options{.bytes = total, .message = kMessage};
  Sample out;
  clockid_t connector_clock{};
  const bool clocked = clock_getcpuclockid(child, &connector_clock) == 0;
  auto control = server.NextControl(10s);
  if (control != nullptr && control->NextText(R"({"t":"hello")", 10s)) {
    const std::string sid = linkserver::NewStreamID();
    auto pumped = server.PumpStream(sid, options, fragment);
    const double connector_start = clocked ? bench::CPUSeconds(connector_clock) : 0;
    const double echo_start = bench::CPUSeconds(echo_clock);
    control->SendText(linkserver::OpenMessage(sid));
    if (pumped.wait_for(600s) == std::future_status::ready) {
      const PumpResult result = pumped.get();
      out.relaying_cpu = clocked ? bench::CPUSeconds(connector_clock) - connector_start : 0;
      out.echo_cpu = bench::CPUSeconds(echo_clock) - echo_start;
      out.rate = result.Rate();
      out.ok = result.Complete(options);
    }
    // Revocation ends the connector's run, and with it the process.
    control->Close(4403, "revoked");
  }
  const Cpu cpu = Reap(child, 10s);
  out.cpu_seconds = cpu.user + cpu.system;
  out.user_seconds = cpu.user;
  std::array<char, 64> text{};
  const ssize_t n = read(output, text.data(), text.size() - 1);
  close(output);
  if (n > 0) out.peak_rss_kib = std::strtol(text.data(), nullptr, 10);
  return out;
}

Sample Websockify(const linkserver::EchoServer& echo, std::size_t total) {
  // websockify takes its listening socket from us, so the driver can connect at once.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::fprintf(stderr, "websockify: no listening socket: %s\n", std::strerror(errno));
    return {};
  }
  const std::string target = echo.Target();
  const pid_t child = fork();
  if (child == 0) {
    dup2(listener, STDIN_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execl(kWebsockify, "websockify", "--run-once", "--inetd", target.c_str(), nullptr);
    _exit(127);
  }
  close(listener);
  if (child < 0) return {};

  const std::string url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  // websockify sends each read of the echo as one message, up to 64 KiB.
  const PumpOptions options{.bytes = total, .message = kMessage, .read_buffer = 1024 * 1024};
  const PumpResult pumped = RunHere<PumpResult>([&]() -> base::Task<PumpResult> {
    const auto ctx = base::Context::Background(co_await asio::this_coro::executor);
    auto dialer = net::Dialer::New({});
    if (!dialer) co_return PumpResult{};
    auto ws = co_await net::WebSocket::Dial(ctx.WithTimeout(10s), *dialer, url, {});
    if (!ws) {
      std::fprintf(stderr, "websockify: %s\n", ws.error().Message().c_str());
      co_return PumpResult{};
    }
    ws->SetWriteBuffer(kMessage);
    const PumpResult result = co_await linkserver::Pump(
        options,
        [&ws](std::string_view data) -> base::Task<bool> {
          const auto sent = co_await ws->Write(net::WsType::kBinary, data);
          co_return sent.has_value();
        },
        [&ws](std::span<char> buffer) -> base::Task<std::optional<std::size_t>> {
          const auto read = co_await ws->ReadInto(buffer);
          if (!read) co_return std::nullopt;
          co_return read->size;
        });
    (void)co_await ws->Close(ctx.WithTimeout(5s), 1000, "");
    co_return result;
  });
  const Cpu cpu = Reap(child, 10s);
  return {.rate = pumped.Rate(),
          .cpu_seconds = cpu.user + cpu.system,
          .user_seconds = cpu.user,
          .ok = pumped.Complete(options)};
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

template <typename F>
double MedianOf(const std::vector<Sample>& samples, F field) {
  std::vector<double> values;
  for (const auto& s : samples) values.push_back(field(s));
  return Median(std::move(values));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--connector") == 0) return RunConnector(argv[2], argv[3]);
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const std::size_t total = mib * 1024 * 1024;
  const bool reference = access(kWebsockify, X_OK) == 0;
  std::printf("relay_bench: %zu MiB each way in %zu-byte messages, %d runs\n", mib, kMessage, runs);
  if (!reference) std::printf("websockify is not installed (scripts/bootstrap installs it)\n");

  const auto before = Tasks();
  const linkserver::EchoServer echo;
  // The echo's thread is the one task that its start added.
  clockid_t echo_clock = CLOCK_PROCESS_CPUTIME_ID;
  for (const pid_t task : Tasks()) {
    if (std::ranges::find(before, task) == before.end()) echo_clock = bench::ThreadCPUClock(task);
  }
  std::vector<Sample> plain, whole, fragmented, bridge;
  bool ok = true;
  for (int run = 1; run <= runs; ++run) {
    plain.push_back(Plain(echo, total));
    whole.push_back(Relay(echo, echo_clock, total, 0));
    fragmented.push_back(Relay(echo, echo_clock, total, kFragment));
    if (reference) bridge.push_back(Websockify(echo, total));
    const auto figures = [total](const Sample& s) {
      std::printf("%.0f MB/s (%.2f CPU-s/GB, %.0f %% of it user", s.rate, CpuPerGB(s, total),
                  s.cpu_seconds > 0 ? 100 * s.user_seconds / s.cpu_seconds : 0.0);
      if (s.echo_cpu > 0) {
        std::printf("; relaying %.2f, echo %.2f CPU-s/GB, %.2fx the echo",
                    s.relaying_cpu / (2.0 * static_cast<double>(total) / 1e9),
                    s.echo_cpu / (2.0 * static_cast<double>(total) / 1e9), Anchored(s));
      }
      std::printf(")");
    };
    std::printf("run %d: plain %.0f MB/s; relay ", run, plain.back().rate);
    figures(whole.back());
    std::printf(", peak RSS %ld KiB; relay, 4 KiB frames ", whole.back().peak_rss_kib);
    figures(fragmented.back());
    if (reference) {
      std::printf("; websockify ");
      figures(bridge.back());
    }
    std::printf("\n");
    std::fflush(stdout);
    for (const auto* samples : {&plain, &whole, &fragmented, &bridge}) {
      if (!samples->empty() && !samples->back().ok) ok = false;
    }
  }

  const auto rate = [](const Sample& s) { return s.rate; };
  const auto cpu = [total](const Sample& s) { return CpuPerGB(s, total); };
  const auto rss = [](const Sample& s) { return static_cast<double>(s.peak_rss_kib) / 1024; };
  const double plain_rate = MedianOf(plain, rate);
  const double bridge_rate = MedianOf(bridge, rate);
  std::printf(
      "\nmedians (MB/s of one way; CPU-s/GB: user+system seconds of the relaying process "
      "per GB relayed, both ways counted)\n");
  std::printf("  %-24s %9s %12s %9s %14s\n", "", "MB/s", "CPU-s/GB", "/plain", "/websockify");
  const auto per_gb = [total](double seconds) {
    return seconds / (2.0 * static_cast<double>(total) / 1e9);
  };
  const auto line = [&](const char* name, const std::vector<Sample>& samples, bool relaying) {
    const double r = MedianOf(samples, rate);
    std::printf("  %-24s %9.0f", name, r);
    if (relaying) {
      std::printf(" %12.2f %9.2f", MedianOf(samples, cpu), plain_rate > 0 ? r / plain_rate : 0.0);
      if (bridge_rate > 0) std::printf(" %14.2f", r / bridge_rate);
    }
    std::printf("\n");
  };
  line("plain loopback copy", plain, false);
  line("relay, whole frames", whole, true);
  line("relay, 4 KiB frames", fragmented, true);
  if (reference) line("websockify", bridge, true);
  std::printf(
      "\n  anchor: CPU-s/GB from the stream's open to the pump's end, connector and the bench's "
      "echo thread in the same run\n");
  std::printf("  %-24s %12s %12s %12s\n", "", "connector", "echo", "connector/echo");
  for (const auto& [name, samples] :
       {std::pair{"relay, whole frames", &whole}, std::pair{"relay, 4 KiB frames", &fragmented}}) {
    std::printf("  %-24s %12.2f %12.2f %12.2f\n", name,
                per_gb(MedianOf(*samples, [](const Sample& s) { return s.relaying_cpu; })),
                per_gb(MedianOf(*samples, [](const Sample& s) { return s.echo_cpu; })),
                MedianOf(*samples, Anchored));
  }
  std::printf("  connector peak RSS        %7.1f MiB\n", MedianOf(whole, rss));
  if (!ok) std::printf("some runs did not carry every byte\n");
  return ok ? 0 : 1;
}
