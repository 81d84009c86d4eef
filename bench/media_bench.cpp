// The screen path's cost: the fake screen helper sends pictures at 60 per second through the
// whole relay path (helper pipe, session, tunnel, fake link server) to a fake viewer. Prints, per
// picture size, the added latency from the helper's write to the viewer's read (p50, p99), the
// pictures per second that arrived, and the io thread's CPU seconds per 1,000 pictures (the
// tunnel, the host and the session all run on it).
//
//   media_bench [seconds per size]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/clocks.h"
#include "tests/screenpeers/screen_rig.h"

namespace {

using namespace velmora;
using namespace std::chrono_literals;

double ioCPU(screenpeers::Rig& rig) {
  double cpu = 0;
  rig.h.Do([&cpu]() -> base::Task<void> {
    cpu = bench::CPUSeconds(CLOCK_THREAD_CPUTIME_ID);
    co_return;
  });
  return cpu;
}

bool run(std::size_t bytes, int seconds) {
  const int pictures = 60 * seconds;
  screenpeers::Rig rig({{"--every", "16", "--bytes", std::to_string(bytes), "--pictures",
                         std::to_string(pictures), "--key-every", "60"}},
                       /*logs=*/false);
  if (rig.control == nullptr) return false;
  auto viewer = rig.Open(linkserver::NewStreamID());
  if (viewer == nullptr) return false;
  viewer->v.Hello();
  if (!viewer->v.NextNamed("hello")) return false;
  std::vector<double> latencies;
  uint64_t lastSeq = 0;
  bool ordered = true;
  const double cpuBefore = ioCPU(rig);
  const auto started = std::chrono::steady_clock::now();
  auto firstAt = started;
  while (static_cast<int>(latencies.size()) < pictures) {
    auto m = viewer->v.NextNamed("video", 3s);
    if (!m) break;
    const uint64_t now = bench::MonotonicMicros();
    if (latencies.empty()) firstAt = std::chrono::steady_clock::now();
    const auto seq = screenpeers::PictureSeq(m->Data());
    if (!seq || (!latencies.empty() && *seq != lastSeq + 1)) ordered = false;
    if (seq) lastSeq = *seq;
    latencies.push_back(static_cast<double>(now - static_cast<uint64_t>(*m->Int("timestamp_us"))));
  }
  const double cpu = ioCPU(rig) - cpuBefore;
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - firstAt;
  if (latencies.empty()) return false;
  std::vector<double> sorted = latencies;
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double q) {
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
  };
  std::printf(
      "%7zu bytes: %5zu pictures (%s), %6.1f pictures/s, latency p50 %8.0f us p99 %8.0f us, "
      "io thread %.3f CPU s per 1000 pictures\n",
      bytes, latencies.size(), ordered ? "in order, intact" : "OUT OF ORDER OR DAMAGED",
      static_cast<double>(latencies.size() - 1) / took.count(), at(0.5), at(0.99),
      cpu * 1000.0 / static_cast<double>(latencies.size()));
  return ordered && static_cast<int>(latencies.size()) == pictures;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  bool ok = true;
  for (const std::size_t bytes : {std::size_t{60'000}, std::size_t{600'000}}) {
    ok = run(bytes, seconds) && ok;
  }
  return ok ? 0 : 1;
}
