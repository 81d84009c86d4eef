// scripts/demo killed midway leaves nothing behind: no process, mount or namespace.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/demo/demo_run.h"

namespace velmora::demo::testing {
namespace {

// Where the cgroup2 hierarchy is mounted; empty when there is none.
std::string Cgroot() {
  std::istringstream mounts(Read("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    const auto dash = std::find(f.begin(), f.end(), "-");
    if (dash != f.end() && dash + 1 != f.end() && *(dash + 1) == "cgroup2") return f[4];
  }
  return {};
}

// The host's mounts, but the named network namespaces that other tests running meanwhile make
// and remove (the demo makes none: its namespaces have no names).
std::set<std::string> HostMounts() {
  std::set<std::string> lines;
  std::istringstream mounts(Read("/proc/self/mountinfo"));
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(" /run/netns/") == std::string::npos) lines.insert(line);
  }
  return lines;
}

// The namespaces of a process, as the kernel names them.
std::set<std::string> NamespacesOf(pid_t pid) {
  std::set<std::string> names;
  std::error_code ec;
  for (const char* kind : {"pid", "net", "mnt", "uts"}) {
    const auto target = fs::read_symlink(fmt::format("/proc/{}/ns/{}", pid, kind), ec);
    if (!ec) names.insert(target.string());
  }
  return names;
}

TEST_F(Demo, KilledMidwayLeavesNoProcessMountOrNamespace) {
  const std::set<std::string> mounts = HostMounts();
  const bool installed = fs::exists("/opt/velmora-connect/versions");
  ASSERT_NO_FATAL_FAILURE(Start());
  // Midway: the computer is up (service manager, display, link server) and install is running,
  // its services starting.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (Output().find("] package: ") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << Output();
    ASSERT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "the demo ended early\n" << Output();
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(1s);
  // The namespaces the demo made: those of unshare's child, its first process.
  const std::string unshare = Read(out_ / "logs" / "demo.pid");
  const std::string children = Read(fmt::format("/proc/{0}/task/{0}/children", std::stol(unshare)));
  const pid_t first = static_cast<pid_t>(std::stol(children));
  std::set<std::string> made = NamespacesOf(first);
  for (const std::string& own : NamespacesOf(::getpid())) made.erase(own);
  ASSERT_EQ(made.size(), 4u) << "pid, net, mnt and uts of their own";
  const std::string cgroup = Cgroot() + fmt::format("/velmora-demo.{}", pid_);

  ASSERT_EQ(::kill(pid_, SIGKILL), 0);
  ASSERT_EQ(::waitpid(pid_, nullptr, 0), pid_);
  pid_ = -1;

  // Every process in them is gone (the kernel ends them shortly after their first one).
  const auto left = [&] {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      for (const std::string& ns : NamespacesOf(static_cast<pid_t>(std::stol(name)))) {
        if (made.contains(ns)) found.push_back(name + " in " + ns);
      }
    }
    return found;
  };
  const auto gone_by = std::chrono::steady_clock::now() + 10s;
  while (!left().empty() && std::chrono::steady_clock::now() < gone_by) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(left(), std::vector<std::string>{});
  EXPECT_EQ(HostMounts(), mounts) << "a mount of the demo is left";
  // Its cgroups hold no process; the next run removes them, as this test does now.
  std::string held;
  if (fs::exists(cgroup)) {
    for (const auto& entry : fs::recursive_directory_iterator(cgroup)) {
      if (entry.path().filename() == "cgroup.procs") held += Read(entry.path());
    }
    std::vector<fs::path> folders = {cgroup};
    for (const auto& entry : fs::recursive_directory_iterator(cgroup)) {
      if (entry.is_directory()) folders.push_back(entry.path());
    }
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) ::rmdir(it->c_str());
  }
  EXPECT_EQ(held, "");
  EXPECT_EQ(fs::exists("/opt/velmora-connect/versions"), installed)
      << "the install reached this computer";
}

}  // namespace
}  // namespace velmora::demo::testing
