// velmora-screen's capture -> NV12 -> H.264 loop against ffmpeg (x11grab -> libx264) on one Xvfb
// at 1920 x 1080 and 30 pictures a second, with the same bit rate and x264 thread count, on a
// screen that changes entirely every frame, on one where a part changes, and on an idle one.
//
//   helper_backend_bench [runs] [seconds] [x264 threads]
//
// Each measured program runs as a child process so that its CPU time and peak memory are its
// own. Figures are medians over the runs.
#include <X11/Xlib.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "screen-helper/src/backend/capture_backend.h"
#include "screen-helper/src/backend/x11/testing/xvfb.h"
#include "screen-helper/src/backend/x11/x11_source.h"
#include "tests/testkit/spawn_args.h"

namespace velmora::helper::backend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFps = 30;
constexpr int kKbps = 4000;

class NullLog final : public DiagnosticLog {
 public:
  void WriteLine(std::string_view) override {}
};

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// The child: our loop for the given time; prints pictures, p50 and p99 capture-to-encoded (ms).
int RunOurs(const std::string& display, const std::string& codec, int seconds, int threads) {
  NullLog log;
  LoopSetup setup{
      .screen = {display},
      .tuning = {threads},
      .choice = std::nullopt,
      .log = &log,
      .clock = [] { return Clock::now(); },
      .desktop = nullptr,
  };
  auto [sender, receiver] = MakeQueue<BackendEvent>();
  CaptureBackend backend(std::make_unique<X11Source>(std::move(setup)), std::move(sender));
  if (!backend.Start({codec, kWidth, kHeight, kFps, kKbps})) return 2;
  auto started = receiver.ReceiveUntil(Clock::now() + 10s);
  if (!started || !std::get<event::Started>(*started).result) return 3;
  // The loop's timestamps count from just before it said it started.
  const auto origin = Clock::now();
  std::vector<double> latencies;
  const auto end = origin + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    auto next = receiver.ReceiveUntil(end);
    if (!next) continue;
    if (const auto* picture = std::get_if<event::Picture>(&*next)) {
      const auto taken = origin + std::chrono::microseconds(picture->timestamp_us);
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - taken).count());
    }
  }
  backend.Stop();
  std::printf("%zu %.2f %.2f\n", latencies.size(), Percentile(latencies, 0.5),
              Percentile(latencies, 0.99));
  return 0;
}

struct Measured {
  double cpu_s = 0;  // user + system
  double wall_s = 0;
  long rss_kb = 0;
  double pictures = 0;
  double p50_ms = -1;
  double p99_ms = -1;
};

// Runs argv as a child with the caller's DISPLAY left out; its standard output is read whole.
Measured RunChild(std::vector<std::string> argv) {
  testkit::SpawnArgs args(std::move(argv));
  int out[2];
  if (pipe(out) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  const auto began = Clock::now();
  if (posix_spawn(&pid, args.Path(), &actions, nullptr, args.Argv(), args.Env()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  close(out[0]);
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Measured m;
  m.wall_s = std::chrono::duration<double>(Clock::now() - began).count();
  m.cpu_s = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.rss_kb = usage.ru_maxrss;
  std::sscanf(text.c_str(), "%lf %lf %lf", &m.pictures, &m.p50_ms, &m.p99_ms);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "{} ended with status {}\n", argv[0], status);
  }
  return m;
}

enum class Load { kWhole, kPart, kIdle };

// A fixed, repeatable drawing: every frame a grid of cells in colours that follow the frame
// number, over the whole screen or over one part of it.
void Draw(const std::string& display_name, Load load, const std::atomic<bool>& stop) {
  Display* display = XOpenDisplay(display_name.c_str());
  const Window root = DefaultRootWindow(display);
  GC gc = XCreateGC(display, root, 0, nullptr);
  const int cell = 60;
  const int width = load == Load::kWhole ? kWidth : 480;
  const int height = load == Load::kWhole ? kHeight : 270;
  auto next = Clock::now();
  for (unsigned frame = 0; !stop; ++frame) {
    if (load != Load::kIdle) {
      for (int y = 0; y < height; y += cell) {
        for (int x = 0; x < width; x += cell) {
          const unsigned seed = (frame * 7919U) ^ static_cast<unsigned>(x * 31 + y * 17);
          XSetForeground(display, gc, (seed * 2654435761U) & 0xFFFFFF);
          XFillRectangle(display, root, gc, 400 * (load == Load::kPart) + x,
                         300 * (load == Load::kPart) + y, cell, cell);
        }
      }
      XSync(display, False);
    }
    next += std::chrono::microseconds(1'000'000 / kFps);
    std::this_thread::sleep_until(next);
  }
  XFreeGC(display, gc);
  XCloseDisplay(display);
}

Measured Median(std::vector<Measured> runs) {
  auto median_of = [&](auto field) {
    std::vector<double> values;
    for (const auto& r : runs) values.push_back(static_cast<double>(r.*field));
    return Percentile(values, 0.5);
  };
  Measured m;
  m.cpu_s = median_of(&Measured::cpu_s);
  m.wall_s = median_of(&Measured::wall_s);
  m.rss_kb = static_cast<long>(median_of(&Measured::rss_kb));
  m.pictures = median_of(&Measured::pictures);
  m.p50_ms = median_of(&Measured::p50_ms);
  m.p99_ms = median_of(&Measured::p99_ms);
  return m;
}

int RunBench(int runs, int seconds, int threads) {
  auto server = testing::Xvfb::Start(kWidth, kHeight);
  if (!server) {
    fmt::print(stderr, "no Xvfb: {}\n", server.error().Message());
    return 1;
  }
  const std::string display = (*server)->display();
  const std::string self = "/proc/self/exe";
  const int frames = seconds * kFps;
  fmt::print("1920x1080 at {} fps, {} kbps, x264 threads {}, {} runs of {} s, medians\n", kFps,
             kKbps, threads, runs, seconds);
  fmt::print("{:<8} {:<26} {:>14} {:>7} {:>8} {:>8} {:>8}\n", "screen", "who", "CPU-s/100 fr",
             "fps", "p50 ms", "p99 ms", "RSS MB");

  struct Tool {
    std::string name;
    std::vector<std::string> argv;
  };
  const std::vector<Tool> tools{
      {"velmora High 4.0",
       {self, "--ours", display, "avc1.640028", std::to_string(seconds), std::to_string(threads)}},
      {"velmora Baseline 3.1",
       {self, "--ours", display, "avc1.42E01F", std::to_string(seconds), std::to_string(threads)}},
      {"ffmpeg x11grab+libx264",
       {"/usr/bin/ffmpeg",
        "-nostdin",
        "-loglevel",
        "error",
        "-f",
        "x11grab",
        "-framerate",
        std::to_string(kFps),
        "-video_size",
        fmt::format("{}x{}", kWidth, kHeight),
        "-i",
        display,
        "-frames:v",
        std::to_string(frames),
        "-c:v",
        "libx264",
        "-preset",
        "ultrafast",
        "-tune",
        "zerolatency",
        "-pix_fmt",
        "yuv420p",
        "-b:v",
        fmt::format("{}k", kKbps),
        "-threads",
        std::to_string(threads),
        "-f",
        "null",
        "-"}},
  };
  for (const auto& [load, name] : {std::pair{Load::kWhole, "whole"}, std::pair{Load::kPart, "part"},
                                   std::pair{Load::kIdle, "idle"}}) {
    std::atomic<bool> stop{false};
    std::thread drawer(Draw, display, load, std::cref(stop));
    std::this_thread::sleep_for(500ms);
    std::map<std::string, Measured> results;
    for (const Tool& tool : tools) {
      if (load != Load::kWhole && tool.name.find("Baseline") != std::string::npos) continue;
      std::vector<Measured> measured;
      for (int run = 0; run < runs; ++run) measured.push_back(RunChild(tool.argv));
      Measured m = Median(measured);
      // ffmpeg takes its frames at the screen's pace; ours runs for the given time.
      const double intervals = load == Load::kIdle || m.pictures == 0
                                   ? seconds * kFps
                                   : (tool.argv[0] == self ? m.pictures : frames);
      const double fps = tool.argv[0] == self ? m.pictures / seconds : frames / m.wall_s;
      const double per_100 = m.cpu_s * 100 / (load == Load::kIdle ? seconds * kFps : intervals);
      results[tool.name] = m;
      const auto ms = [](double v) { return v < 0 ? std::string("-") : fmt::format("{:.1f}", v); };
      fmt::print("{:<8} {:<26} {:>14.3f} {:>7.1f} {:>8} {:>8} {:>8.1f}\n", name, tool.name, per_100,
                 fps, ms(m.p50_ms), ms(m.p99_ms), static_cast<double>(m.rss_kb) / 1024);
      results[tool.name].cpu_s = per_100;
    }
    const double ours = results["velmora High 4.0"].cpu_s;
    const double theirs = results["ffmpeg x11grab+libx264"].cpu_s;
    if (theirs > 0) fmt::print("{:<8} ratio velmora High / ffmpeg: {:.2f}\n", name, ours / theirs);
    stop = true;
    drawer.join();
  }
  return 0;
}

}  // namespace
}  // namespace velmora::helper::backend

int main(int argc, char** argv) {
  using namespace velmora::helper::backend;
  if (argc >= 6 && std::string_view(argv[1]) == "--ours") {
    return RunOurs(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]));
  }
  const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 6;
  const int threads = argc > 3 ? std::atoi(argv[3]) : 1;
  return RunBench(runs, seconds, threads);
}
