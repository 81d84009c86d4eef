// The connector idle: the real velmora-connect, linked, runs against the fake link server with no
// viewer, for a while. Printed: the time from start to "connected", CPU seconds per minute,
// wake-ups (context switches of all its threads) per second, and peak and steady RSS, each the
// median of several runs; the reference, measured in the same windows, is an idle process of
// the system (sleep), and the goals are 20 MB of RSS and 0.2 CPU seconds per minute.
//
// Needs root: the program runs in a private mount namespace over /var/lib, so the state folder
// is the bench's own. Usage: connect_idle_bench [runs] [seconds]; exits 77 without root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/layout.h"
#include "tests/linkserver/linkserver.h"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kGoalRssMB = 20;
constexpr double kGoalCpuPerMinute = 0.2;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A "Key:  value kB" line of /proc/PID/status, as a number.
double StatusValue(const std::string& status, const std::string& key) {
  const auto at = status.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(status.c_str() + at + key.size() + 1, nullptr);
}

// What one process has used so far.
struct Usage {
  double cpu = 0;       // seconds, user and system
  double switches = 0;  // voluntary and involuntary, of every thread
  double rss_mb = 0;
  double peak_rss_mb = 0;
  double anon_mb = 0;  // its own memory: RSS less the pages of files (shared libraries mostly)
};

Usage Read(pid_t pid) {
  Usage u;
  const std::string proc = "/proc/" + std::to_string(pid);
  std::istringstream stat(Slurp(proc + "/stat"));
  std::string field;
  // The command name may hold blanks: fields are counted after its closing parenthesis.
  std::string all = stat.str();
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  if (fields.size() > 12) {
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    u.cpu = (std::stod(fields[11]) + std::stod(fields[12])) / tick;  // utime, stime
  }
  const std::string status = Slurp(proc + "/status");
  u.rss_mb = StatusValue(status, "VmRSS") / 1024;
  u.peak_rss_mb = StatusValue(status, "VmHWM") / 1024;
  u.anon_mb = StatusValue(status, "RssAnon") / 1024;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
    const std::string t = Slurp(task.path() / "status");
    u.switches +=
        StatusValue(t, "voluntary_ctxt_switches") + StatusValue(t, "nonvoluntary_ctxt_switches");
  }
  return u;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

pid_t Spawn(std::vector<std::string> argv, const std::string& errors) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(errors.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ::dup2(fd, 2);
    ::unsetenv("DISPLAY");
    ::unsetenv("VELMORA_SERVICE_NAME");
    ::unsetenv("VELMORA_SERVICE_FD");
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

void End(pid_t pid) {
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

struct Run {
  double connected_ms = 0;
  double cpu_per_minute = 0;
  double wakeups_per_second = 0;
  double steady_rss_mb = 0;
  double peak_rss_mb = 0;
  double anon_mb = 0;
  double ref_cpu_per_minute = 0;
  double ref_wakeups_per_second = 0;
  double ref_rss_mb = 0;
};

Run Measure(const store::Layout& layout, const fs::path& scratch, int seconds) {
  Run run;
  (void)layout.Remove(store::kStateFile);
  const auto start = Clock::now();
  const pid_t connector = Spawn({CONNECT_PROGRAM, "run"}, (scratch / "stderr").string());
  for (;;) {
    auto state = store::LoadRunState(layout);
    if (state && *state && (*state)->Link == "connected") break;
    if (Clock::now() - start > 30s) {
      std::fprintf(stderr, "not connected within 30 s:\n%s\n", Slurp(scratch / "stderr").c_str());
      End(connector);
      std::exit(1);
    }
    std::this_thread::sleep_for(1ms);
  }
  run.connected_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  // Settled: the first checks and polls are over.
  std::this_thread::sleep_for(3s);
  const pid_t reference = Spawn({"/bin/sleep", "100000"}, "/dev/null");
  std::this_thread::sleep_for(200ms);

  const Usage before = Read(connector);
  const Usage ref_before = Read(reference);
  std::vector<double> rss;
  const auto window_start = Clock::now();
  for (int s = 0; s < seconds; ++s) {
    std::this_thread::sleep_for(1s);
    rss.push_back(Read(connector).rss_mb);
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - window_start).count();
  const Usage after = Read(connector);
  const Usage ref_after = Read(reference);
  run.cpu_per_minute = (after.cpu - before.cpu) * 60 / elapsed;
  run.wakeups_per_second = (after.switches - before.switches) / elapsed;
  run.steady_rss_mb = Median(rss);
  run.peak_rss_mb = after.peak_rss_mb;
  run.anon_mb = after.anon_mb;
  run.ref_cpu_per_minute = (ref_after.cpu - ref_before.cpu) * 60 / elapsed;
  run.ref_wakeups_per_second = (ref_after.switches - ref_before.switches) / elapsed;
  run.ref_rss_mb = ref_after.rss_mb;
  End(reference);
  End(connector);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
  if (::geteuid() != 0) {
    std::printf("skipped: needs root for a private mount namespace over the state folder\n");
    return 77;
  }
  const fs::path scratch =
      fs::temp_directory_path() / ("velmora-idle-" + std::to_string(::getpid()));
  fs::create_directories(scratch / "lib");
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount((scratch / "lib").c_str(), "/var/lib", nullptr, MS_BIND, nullptr) != 0) {
    std::printf("skipped: no private mount namespace\n");
    return 77;
  }
  store::Layout layout;
  layout.Dir = store::DefaultDir();
  linkserver::LinkServer server;
  server.AcceptControl();
  store::Config config;
  config.Server = server.Server();
  config.Target = "127.0.0.1:5900";
  config.DeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
  if (!layout.CreatePrivateDir() || !store::SaveConfig(layout, config) ||
      !store::CreateKey(layout)) {
    std::fprintf(stderr, "the state folder could not be made\n");
    return 1;
  }

  std::vector<Run> all;
  for (int i = 0; i < runs; ++i) {
    all.push_back(Measure(layout, scratch, seconds));
    std::printf(
        "run %d: connected %.1f ms, %.4f CPU-s/min, %.2f wake-ups/s, RSS %.1f MB steady "
        "%.1f MB peak (reference: %.4f CPU-s/min, %.2f wake-ups/s, %.1f MB)\n",
        i + 1, all.back().connected_ms, all.back().cpu_per_minute, all.back().wakeups_per_second,
        all.back().steady_rss_mb, all.back().peak_rss_mb, all.back().ref_cpu_per_minute,
        all.back().ref_wakeups_per_second, all.back().ref_rss_mb);
  }
  const auto median = [&](double Run::*field) {
    std::vector<double> v;
    for (const Run& r : all) v.push_back(r.*field);
    return Median(std::move(v));
  };
  const double cpu = median(&Run::cpu_per_minute);
  const double steady = median(&Run::steady_rss_mb);
  const double peak = median(&Run::peak_rss_mb);
  std::printf("\nidle connector, median of %d runs of %d s:\n", runs, seconds);
  std::printf("  start to connected   %8.1f ms\n", median(&Run::connected_ms));
  std::printf("  CPU                  %8.4f CPU-s/min  (goal %.1f: %.2fx of it; reference %.4f)\n",
              cpu, kGoalCpuPerMinute, cpu / kGoalCpuPerMinute, median(&Run::ref_cpu_per_minute));
  std::printf("  wake-ups             %8.2f /s         (reference %.2f /s)\n",
              median(&Run::wakeups_per_second), median(&Run::ref_wakeups_per_second));
  std::printf("  RSS steady           %8.1f MB         (goal %.0f: %.2fx of it; reference %.1f)\n",
              steady, kGoalRssMB, steady / kGoalRssMB, median(&Run::ref_rss_mb));
  std::printf("  RSS peak             %8.1f MB         (goal %.0f: %.2fx of it)\n", peak,
              kGoalRssMB, peak / kGoalRssMB);
  std::printf("  of it anonymous      %8.1f MB         (the rest: pages of shared libraries)\n",
              median(&Run::anon_mb));
  ::umount("/var/lib");
  fs::remove_all(scratch);
  return 0;
}
