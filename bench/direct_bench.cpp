// The direct path against the relay path, measured in the same run. In both, the fake screen
// helper's pictures of 60 KB go through the helper pipe and the session; on the relay path they
// then go through the tunnel and the fake link server to a fake viewer on the relay stream, on the
// direct path over the "screen/1" data channel to aiortc in the viewer's network namespace, which
// was signalled through the relay as a browser would be. The process runs in the connector's
// namespace, so both paths share it.
//
// Two loads: 60 pictures per second, and bulk (the helper writes as fast as it can, so the path's
// own capacity shows: the relay holds the helper back, the data channel's carrier reports
// congestion and the session drops pictures until a key one). For each, per path: pictures/s and
// MB/s of picture data that reached the viewer, pictures dropped, latency from the helper's write
// to the moment the bench has decoded the picture (p50, p99; on the direct path this includes
// aiortc's own receiving and its pipe to the bench), and the connector's CPU seconds per 1,000
// pictures delivered: the CPU of the whole process minus the bench's own threads (the driver
// playing the viewers, the fake link server's, the echo server's and the aiortc driver's
// readers), so the tunnel's io thread, the peer's thread and every thread of the WebRTC stack
// count, including those that end during the run; the io thread's part is shown apart. The aiortc
// viewer is Python: its CPU is printed as a share of one core, since it may be what limits the
// direct path.
//
// The direct path runs three times: to velmora-native-viewer, a C++ peer on the connector's own
// ICE, DTLS and SCTP layers, light enough not to dominate; to velmora-gst-viewer, a C++ peer on
// GStreamer's webrtcbin; and to aiortc, the independent peer of the end-to-end tests. The C++
// peers stamp each message as their stack gives it, which splits the latency into the connector's
// side and the wire (helper's write to the viewer's stack) and the viewer's pipe to the bench.
// The connector's threads other than the io thread are shown by name (a per-thread profile), as
// are the viewer's, with the UDP sends and receipts per picture in the connector's namespace (the
// data channel's packets, a segmented send of many counting once, and the viewer's
// acknowledgements).
//
// Each round measures every path and load once; the medians over the rounds are printed with
// the ratio direct/relay.
//
//   direct_bench [rounds] [seconds at 60/s] [seconds of bulk] [paths, e.g. relay,direct-own]
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bench/clocks.h"
#include "internal/media/direct/peer.h"
#include "tests/screenpeers/screen_rig.h"
#include "tests/testkit/netns.h"
#include "tests/webrtcviewer/aiortc_viewer.h"

// GLib keeps one allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace {

using namespace velmora;
using namespace std::chrono_literals;
using screenpeers::FakeViewer;
using screenpeers::Rig;
using screenpeers::StreamViewer;
using webrtcviewer::AiortcViewer;

constexpr std::size_t kBytes = 60'000;
constexpr const char* kCodec = "avc1.42E01F";
// Before a measurement starts, the path runs this long: the first pictures after a hand-over or
// a start come in a burst.
constexpr auto kWarmUp = 500ms;
constexpr int kSkipReturn = 77;

std::set<pid_t> threads() {
  std::set<pid_t> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') out.insert(static_cast<pid_t>(std::atoi(entry->d_name)));
  }
  ::closedir(dir);
  return out;
}

// A thread's CPU seconds; zero once it has ended.
double threadCPU(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/schedstat");
  double nanos = 0;
  in >> nanos;
  return nanos / 1e9;
}

// Fields 14 and 15 of /proc/<pid>/stat (after the name in parentheses): user and system ticks of
// all the process's threads.
double childCPU(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(in, line);
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int n = 3; fields >> field && n <= 15; ++n) {
    if (n >= 14) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The child process running the viewer peer ("ip netns exec" replaces itself with it), by the
// start of its name.
std::optional<pid_t> viewerChild(std::string_view name) {
  std::optional<pid_t> found;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return found;
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && line.substr(open + 1, close - open - 1).starts_with(name)) {
      found = pid;
    }
  }
  ::closedir(dir);
  return found;
}

std::string threadName(const std::string& task) {
  std::ifstream in(task + "/comm");
  std::string name;
  std::getline(in, name);
  // GStreamer names threads after elements and pads: "nicesrc12:src" counts with "nicesrc".
  while (!name.empty() && (std::isdigit(static_cast<unsigned char>(name.back())) != 0)) {
    name.pop_back();
  }
  if (const auto colon = name.find(':'); colon != std::string::npos) {
    std::string element = name.substr(0, colon);
    while (!element.empty() && std::isdigit(static_cast<unsigned char>(element.back())) != 0) {
      element.pop_back();
    }
    name = element + name.substr(colon);
  }
  return name;
}

// CPU seconds by thread name of a process's threads (this one's, less the ones left out).
std::map<std::string, double> threadsByName(const std::string& proc, const std::set<pid_t>& skip) {
  std::map<std::string, double> out;
  DIR* dir = ::opendir((proc + "/task").c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (skip.contains(tid)) continue;
    const std::string task = proc + "/task/" + entry->d_name;
    std::ifstream in(task + "/schedstat");
    double nanos = 0;
    in >> nanos;
    out[threadName(task)] += nanos / 1e9;
  }
  ::closedir(dir);
  return out;
}

std::map<std::string, double> minus(std::map<std::string, double> after,
                                    const std::map<std::string, double>& before) {
  for (auto& [name, seconds] : after) {
    if (const auto it = before.find(name); it != before.end()) seconds -= it->second;
  }
  return after;
}

// UDP datagrams received and sent in this process's network namespace (the connector's).
std::pair<double, double> udpDatagrams() {
  std::ifstream in("/proc/self/net/snmp");
  std::string line;
  std::vector<std::string> names;
  while (std::getline(in, line)) {
    if (!line.starts_with("Udp: ")) continue;
    std::istringstream fields(line.substr(5));
    if (names.empty()) {
      for (std::string name; fields >> name;) names.push_back(name);
      continue;
    }
    double received = 0;
    double sent = 0;
    for (const std::string& name : names) {
      double value = 0;
      fields >> value;
      if (name == "InDatagrams") received = value;
      if (name == "OutDatagrams") sent = value;
    }
    return {received, sent};
  }
  return {0, 0};
}

// The bench's own threads, which the connector's CPU leaves out.
class BenchThreads {
 public:
  const std::set<pid_t>& Tids() const { return tids_; }
  void Add(const std::set<pid_t>& tids) { tids_.insert(tids.begin(), tids.end()); }
  // The threads that fn starts.
  template <typename Fn>
  auto AddStartedBy(Fn&& fn) {
    const auto before = threads();
    auto result = fn();
    for (const pid_t tid : threads()) {
      if (!before.contains(tid)) tids_.insert(tid);
    }
    return result;
  }
  void Remove(pid_t tid) { tids_.erase(tid); }
  double CPU() const {
    double sum = 0;
    for (const pid_t tid : tids_) sum += threadCPU(tid);
    return sum;
  }

 private:
  std::set<pid_t> tids_;
};

// What one path delivered over one measurement.
struct Sample {
  std::size_t pictures = 0;
  std::size_t missing = 0;  // numbers skipped: pictures the session dropped
  bool intact = true;       // every picture whole and none out of order
  double seconds = 0;
  double bytes = 0;
  std::vector<double> latencies;  // microseconds
  // Helper's write to the viewer's stack giving the message (the C++ viewer only).
  std::vector<double> stackLatencies;
  // CPU seconds by thread name: the connector's threads but the io thread, and the viewer's.
  std::map<std::string, double> connectorThreads;
  std::map<std::string, double> viewerThreads;
  double udpIn = 0;  // datagrams in the connector's namespace (the direct path's)
  double udpOut = 0;
  double connectorCPU = 0;  // seconds
  double ioCPU = 0;         // the part of it on the tunnel's io thread
  std::optional<double> viewerCPU;

  double PicturesPerSecond() const { return static_cast<double>(pictures) / seconds; }
  double MBps() const { return bytes / 1e6 / seconds; }
  double Latency(double q) const { return quantile(latencies, q); }
  std::optional<double> StackLatency(double q) const {
    if (stackLatencies.empty()) return std::nullopt;
    return quantile(stackLatencies, q);
  }
  static double quantile(const std::vector<double>& values, double q) {
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1,
                           static_cast<std::size_t>(q * static_cast<double>(sorted.size())))];
  }
  double CPUPerThousand() const { return perThousand(connectorCPU); }
  double IOPerThousand() const { return perThousand(ioCPU); }
  // Clock noise can make a path without other threads come out a hair below zero.
  double OthersPerThousand() const { return perThousand(std::max(connectorCPU - ioCPU, 0.0)); }
  std::optional<double> ViewerShare() const {
    if (!viewerCPU) return std::nullopt;
    return *viewerCPU / seconds;
  }
  std::optional<double> ViewerMillisPerPicture() const {
    if (!viewerCPU) return std::nullopt;
    return perThousand(*viewerCPU);
  }
  double perThousand(double cpu) const { return cpu * 1000.0 / static_cast<double>(pictures); }
};

// Reads pictures for a warm-up, then for the given time: the window starts after the warm-up and
// ends at the last picture read. lastAt: the viewer stack's stamp of the last message read.
std::optional<Sample> measure(FakeViewer& viewer, std::chrono::milliseconds length,
                              const BenchThreads& bench, pid_t io, std::optional<pid_t> python,
                              const std::optional<uint64_t>* lastAt = nullptr) {
  const auto warmUpUntil = std::chrono::steady_clock::now() + kWarmUp;
  while (std::chrono::steady_clock::now() < warmUpUntil) {
    if (!viewer.NextNamed("video", 3s)) return std::nullopt;
  }
  Sample s;
  const double processBefore = bench::CPUSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double benchBefore = bench.CPU();
  const double ioBefore = threadCPU(io);
  const double viewerBefore = python ? childCPU(*python) : 0;
  std::set<pid_t> skip = bench.Tids();
  skip.insert(io);
  const auto connectorBefore = threadsByName("/proc/self", skip);
  const auto udpBefore = udpDatagrams();
  const std::string viewerProc = python ? "/proc/" + std::to_string(*python) : std::string();
  const auto viewerThreadsBefore =
      python ? threadsByName(viewerProc, {}) : std::map<std::string, double>{};
  const auto started = std::chrono::steady_clock::now();
  auto last = started;
  std::optional<uint64_t> lastSeq;
  while (last - started < length) {
    const auto m = viewer.NextNamed("video", 3s);
    if (!m) break;
    const uint64_t now = bench::MonotonicMicros();
    last = std::chrono::steady_clock::now();
    const auto seq = screenpeers::PictureSeq(m->Data());
    if (!seq || (lastSeq && *seq <= *lastSeq)) s.intact = false;
    if (seq && lastSeq && *seq > *lastSeq) s.missing += *seq - *lastSeq - 1;
    if (seq) lastSeq = seq;
    ++s.pictures;
    s.bytes += static_cast<double>(m->Data().size());
    const auto stamp = static_cast<double>(m->Int("timestamp_us").value_or(0));
    s.latencies.push_back(static_cast<double>(now) - stamp);
    if (lastAt != nullptr && lastAt->has_value()) {
      s.stackLatencies.push_back(static_cast<double>(**lastAt) - stamp);
    }
  }
  s.seconds = std::chrono::duration<double>(last - started).count();
  s.connectorCPU =
      (bench::CPUSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore) - (bench.CPU() - benchBefore);
  s.ioCPU = threadCPU(io) - ioBefore;
  if (python) s.viewerCPU = childCPU(*python) - viewerBefore;
  s.connectorThreads = minus(threadsByName("/proc/self", skip), connectorBefore);
  const auto udpAfter = udpDatagrams();
  s.udpIn = udpAfter.first - udpBefore.first;
  s.udpOut = udpAfter.second - udpBefore.second;
  if (python) s.viewerThreads = minus(threadsByName(viewerProc, {}), viewerThreadsBefore);
  if (s.pictures < 2 || s.seconds <= 0) return std::nullopt;
  return s;
}

std::vector<std::vector<std::string>> script(bool bulk) {
  // Endless pictures, a key picture every second at 60/s.
  return {{"--every", bulk ? "0" : "16", "--bytes", std::to_string(kBytes), "--pictures", "0",
           "--key-every", "60"}};
}

// Makes the rig; the threads it starts are the bench's, except the tunnel's io thread (io).
std::unique_ptr<Rig> makeRig(bool bulk, BenchThreads& bench, pid_t& io,
                             const std::function<void(media::Options&)>& configure = nullptr) {
  auto rig = bench.AddStartedBy([&] {
    return std::make_unique<Rig>(script(bulk), /*logs=*/false, screenpeers::FakeHelperPath(),
                                 configure);
  });
  if (rig->control == nullptr) return nullptr;
  rig->h.Do([&io]() -> base::Task<void> {
    io = ::gettid();
    co_return;
  });
  bench.Remove(io);
  return rig;
}

// A relay stream whose viewer said hello; the session's token is kept.
std::unique_ptr<StreamViewer> openRelay(Rig& rig, std::string& token) {
  auto relay = rig.Open(linkserver::NewStreamID());
  if (relay == nullptr) return nullptr;
  relay->v.Hello(kCodec);
  const auto hello = relay->v.NextNamed("hello");
  if (!hello || hello->Text("session") == nullptr) return nullptr;
  token = *hello->Text("session");
  return relay;
}

std::optional<Sample> runRelay(bool bulk, std::chrono::milliseconds length, BenchThreads bench) {
  pid_t io = 0;
  const auto rig = makeRig(bulk, bench, io);
  if (rig == nullptr) return std::nullopt;
  std::string token;
  const auto relay = openRelay(*rig, token);
  if (relay == nullptr) return std::nullopt;
  return measure(relay->v, length, bench, io, std::nullopt);
}

// The viewer's peer on the direct path.
struct Peer {
  const char* name;
  std::string program;  // empty: aiortc
  std::string process;  // the start of its process's name
};

class DirectPath {
 public:
  explicit DirectPath(const testkit::NetnsPair& pair) : pair_(pair) {}

  std::optional<Sample> Run(const Peer& peer, bool bulk, std::chrono::milliseconds length,
                            BenchThreads bench) {
    pid_t io = 0;
    const auto rig = makeRig(bulk, bench, io, [](media::Options& options) {
      options.Direct = media::direct::Factory(log::Logger::Discard());
    });
    if (rig == nullptr) return std::nullopt;
    std::string token;
    const auto relay = openRelay(*rig, token);
    if (relay == nullptr) return std::nullopt;
    auto started = bench.AddStartedBy([&] {
      return AiortcViewer::Start({.program = peer.program,
                                  .prefix = pair_.Viewer().netns->Command({}),
                                  .gather = {pair_.Viewer().address}});
    });
    if (!started) {
      failed(started.error().Message());
      return std::nullopt;
    }
    const std::unique_ptr<AiortcViewer> viewer = std::move(*started);
    std::optional<uint64_t> lastAt;
    FakeViewer direct(
        [raw = viewer.get()](std::vector<std::uint8_t> frame) { (void)raw->Send(frame); },
        [raw = viewer.get(),
         &lastAt](std::chrono::milliseconds timeout) -> std::optional<std::vector<std::uint8_t>> {
          const auto until = std::chrono::steady_clock::now() + timeout;
          for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            auto message = raw->Recv(std::max(left, 0ms));
            if (!message) return std::nullopt;
            if (!message->text) {
              lastAt = message->received_us;
              return std::move(message->data);
            }
          }
        },
        screenproto::Kind::kDirect);
    if (!signal(relay->v, *viewer)) return std::nullopt;
    if (!handOver(direct, token)) return std::nullopt;
    // Found once it has answered: until then the child may still be "ip netns exec".
    return measure(direct, length, bench, io, viewerChild(peer.process), &lastAt);
  }

 private:
  static bool failed(const std::string& why) {
    std::fprintf(stderr, "direct path: %s\n", why.c_str());
    return false;
  }

  // The viewer's offer and candidates go up the relay as "signal" messages; the answer and the
  // connector's candidates come down it, until the data channel is open.
  static bool signal(FakeViewer& relay, AiortcViewer& viewer) {
    const auto offer = viewer.Offer();
    if (!offer) return failed(offer.error().Message());
    relay.Send("signal", {{"kind", std::string("offer")}, {"data", *offer}});
    for (const std::string& candidate : viewer.Candidates()) {
      relay.Send("signal", {{"kind", std::string("candidate")}, {"data", candidate}});
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!viewer.WaitOpen(0ms)) {
      if (std::chrono::steady_clock::now() > until) {
        return failed("the data channel did not open\n" + viewer.Stderr());
      }
      const auto message = relay.Next(50ms);
      if (!message || message->Name != "signal") continue;
      const std::string kind = *message->Text("kind");
      const std::string data = *message->Text("data");
      const auto taken = kind == "answer" ? viewer.Answer(data) : viewer.AddCandidate(data);
      if (!taken) return failed(taken.error().Message());
    }
    return true;
  }

  // The viewer's hello on the data channel; the pictures move there at "use_direct".
  static bool handOver(FakeViewer& direct, const std::string& token) {
    direct.Hello(kCodec, token);
    for (;;) {
      const auto message = direct.Next(5s);
      if (!message) return failed("no use_direct: " + direct.Violation());
      if (message->Name == "path") return *message->Text("op") == "use_direct";
    }
  }

  const testkit::NetnsPair& pair_;
};

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string topThreads(const std::map<std::string, double>& threads, double pictures) {
  std::vector<std::pair<double, std::string>> sorted;
  for (const auto& [name, seconds] : threads) {
    if (seconds > 0) sorted.emplace_back(seconds, name);
  }
  std::sort(sorted.rbegin(), sorted.rend());
  std::string out;
  for (std::size_t i = 0; i < sorted.size() && i < 8; ++i) {
    char item[96];
    std::snprintf(item, sizeof item, "%s%s %.3f", i == 0 ? "" : ", ", sorted[i].second.c_str(),
                  sorted[i].first * 1000.0 / pictures);
    out += item;
  }
  return out;
}

void printSample(int round, const char* path, const char* load, const Sample& s) {
  std::printf(
      "round %d %-12s %-5s %5zu pictures (%s, %zu dropped), %6.1f pictures/s, %7.2f MB/s, "
      "latency p50 %8.0f us p99 %8.0f us",
      round, path, load, s.pictures, s.intact ? "in order, intact" : "OUT OF ORDER OR DAMAGED",
      s.missing, s.PicturesPerSecond(), s.MBps(), s.Latency(0.5), s.Latency(0.99));
  if (const auto p50 = s.StackLatency(0.5)) {
    std::printf(" (to the viewer's stack p50 %.0f us p99 %.0f us)", *p50, *s.StackLatency(0.99));
  }
  std::printf(", connector %.3f CPU s per 1000 pictures (io thread %.3f, others %.3f)",
              s.CPUPerThousand(), s.IOPerThousand(), s.OthersPerThousand());
  if (const auto share = s.ViewerShare()) {
    std::printf(", viewer %.0f%% of a core, %.2f ms CPU per picture", *share * 100,
                *s.ViewerMillisPerPicture());
  }
  if (s.udpOut > 0) {
    std::printf(", UDP sends per picture %.1f, datagrams in %.1f",
                s.udpOut / static_cast<double>(s.pictures),
                s.udpIn / static_cast<double>(s.pictures));
  }
  std::printf("\n");
  const auto pictures = static_cast<double>(s.pictures);
  if (!s.connectorThreads.empty()) {
    std::printf("    connector's other threads, CPU s/1000 pictures: %s\n",
                topThreads(s.connectorThreads, pictures).c_str());
  }
  if (!s.viewerThreads.empty()) {
    std::printf("    viewer's threads, CPU s/1000 pictures: %s\n",
                topThreads(s.viewerThreads, pictures).c_str());
  }
  std::fflush(stdout);
}

struct Figure {
  const char* name;
  std::function<std::optional<double>(const Sample&)> of;
  const char* format;
  bool ratio = true;  // false where the relay's figure is nothing by design
};

void printMedians(const char* load, const std::vector<const char*>& names,
                  const std::vector<const std::vector<Sample>*>& paths) {
  const std::vector<Figure> figures = {
      {"pictures/s", [](const Sample& s) { return s.PicturesPerSecond(); }, "%12.1f"},
      {"MB/s", [](const Sample& s) { return s.MBps(); }, "%12.2f"},
      {"latency p50 (us)", [](const Sample& s) { return s.Latency(0.5); }, "%12.0f"},
      {"latency p99 (us)", [](const Sample& s) { return s.Latency(0.99); }, "%12.0f"},
      {"  to the viewer's stack p50", [](const Sample& s) { return s.StackLatency(0.5); }, "%12.0f",
       false},
      {"  to the viewer's stack p99", [](const Sample& s) { return s.StackLatency(0.99); },
       "%12.0f", false},
      {"connector CPU s/1000 pictures", [](const Sample& s) { return s.CPUPerThousand(); },
       "%12.3f"},
      {"  on the io thread", [](const Sample& s) { return s.IOPerThousand(); }, "%12.3f"},
      {"  on the others (peer, stack)", [](const Sample& s) { return s.OthersPerThousand(); },
       "%12.3f", false},
      {"dropped pictures", [](const Sample& s) { return static_cast<double>(s.missing); }, "%12.0f",
       false},
      {"viewer, share of a core", [](const Sample& s) { return s.ViewerShare(); }, "%12.2f", false},
      {"viewer, CPU ms/picture", [](const Sample& s) { return s.ViewerMillisPerPicture(); },
       "%12.2f", false},
  };
  std::printf("\n%s: medians over the rounds\n%-32s", load, "");
  for (const char* name : names) std::printf(" %12s", name);
  for (std::size_t i = 1; i < names.size(); ++i) std::printf(" %11s/r", names[i]);
  std::printf("\n");
  for (const Figure& f : figures) {
    std::vector<std::optional<double>> medians;
    for (const auto* samples : paths) {
      std::vector<double> values;
      for (const Sample& s : *samples) {
        if (auto v = f.of(s)) values.push_back(*v);
      }
      medians.push_back(values.empty() ? std::nullopt : std::optional(median(values)));
    }
    std::printf("%-32s", f.name);
    for (const auto& m : medians) {
      std::printf(" ");
      if (m) {
        std::printf(f.format, *m);
      } else {
        std::printf("%12s", "-");
      }
    }
    for (std::size_t i = 1; i < medians.size() && f.ratio; ++i) {
      if (medians[0] && medians[i] && *medians[0] > 0) {
        std::printf(" %13.2f", *medians[i] / *medians[0]);
      } else {
        std::printf(" %13s", "-");
      }
    }
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto paced = std::chrono::milliseconds(1000 * (argc > 2 ? std::atoi(argv[2]) : 8));
  const auto bulk = std::chrono::milliseconds(1000 * (argc > 3 ? std::atoi(argv[3]) : 4));
  // Every path unless some are named.
  const std::string only = argc > 4 ? std::string(",") + argv[4] + "," : "";
  const auto measured = [&only](std::string_view name) {
    return only.empty() || only.find("," + std::string(name) + ",") != std::string::npos;
  };

  // Before any thread starts: every thread of the process lives in the connector's namespace,
  // whose loopback carries the relay path.
  auto made = testkit::NetnsPair::Make();
  if (!made) {
    std::printf("direct_bench skipped: %s\n", made.error().Message().c_str());
    return kSkipReturn;
  }
  const std::unique_ptr<testkit::NetnsPair> pair = std::move(*made);
  auto entered = pair->Connector().netns->EnterProcess();
  if (!entered) {
    std::printf("direct_bench skipped: %s\n", entered.error().Message().c_str());
    return kSkipReturn;
  }
  BenchThreads bench;
  bench.Add({::gettid()});
  DirectPath directPath(*pair);

  std::printf(
      "direct_bench: %d rounds of pictures of %zu bytes, at 60/s for %lld s and in bulk for %lld s "
      "per path, after %lld ms of warm-up\n",
      rounds, kBytes, static_cast<long long>(paced.count() / 1000),
      static_cast<long long>(bulk.count() / 1000), static_cast<long long>(kWarmUp.count()));
  const std::vector<Peer> peers = {
      {.name = "direct-own", .program = VELMORA_NATIVE_VIEWER, .process = "velmora-native-"},
      {.name = "direct-gst", .program = VELMORA_GST_VIEWER, .process = "velmora-gst-vie"},
      {.name = "direct-aiortc", .program = "", .process = "python"},
  };
  std::map<std::string, std::vector<Sample>> samples;
  bool ok = true;
  for (int round = 1; round <= rounds; ++round) {
    for (const bool isBulk : {false, true}) {
      const char* load = isBulk ? "bulk" : "60/s";
      const auto length = isBulk ? bulk : paced;
      // Which path goes first alternates between rounds.
      std::vector<int> order = {-1};
      for (int p = 0; p < static_cast<int>(peers.size()); ++p) order.push_back(p);
      if (round % 2 == 0) std::reverse(order.begin(), order.end());
      for (const int which : order) {
        const char* path = which < 0 ? "relay" : peers[which].name;
        if (!measured(path)) continue;
        auto s = which < 0 ? runRelay(isBulk, length, bench)
                           : directPath.Run(peers[which], isBulk, length, bench);
        if (!s) {
          std::printf("round %d %-12s %-5s FAILED\n", round, path, load);
          ok = false;
          continue;
        }
        printSample(round, path, load, *s);
        ok = ok && s->intact;
        samples[std::string(path) + load].push_back(std::move(*s));
      }
    }
  }
  std::vector<const char*> names;
  if (measured("relay")) names.push_back("relay");
  for (const Peer& peer : peers) {
    if (measured(peer.name)) names.push_back(peer.name);
  }
  for (const char* load : {"60/s", "bulk"}) {
    std::vector<const std::vector<Sample>*> paths;
    for (const char* name : names) paths.push_back(&samples[std::string(name) + load]);
    printMedians(std::string_view(load) == "bulk" ? "bulk" : "60 pictures/s", names, paths);
  }
  return ok ? 0 : 1;
}
