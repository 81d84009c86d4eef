#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "tests/testkit/netns.h"
#include "tests/testkit/spawn_args.h"

namespace velmora::testkit {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";

base::Error systemError(std::string_view what) {
  return base::Errorf("{}: {}", what, std::strerror(errno));
}

// Runs a program to its end; its output (both streams) makes the error's message.
base::Result<void> runCommand(std::vector<std::string> argv) {
  const std::string shown = fmt::format("{}", fmt::join(argv, " "));
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Fail(systemError("making a pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  SpawnArgs args(std::move(argv));
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args.Path(), &actions, nullptr, args.Argv(), args.Env());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string output;
  if (spawned == 0) {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      output.append(buffer, static_cast<std::size_t>(got));
    }
  }
  ::close(out[0]);
  if (spawned != 0) return base::Fail("{}: cannot start: {}", shown, std::strerror(spawned));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  while (!output.empty() && output.back() == '\n') output.pop_back();
  return base::Fail("{}: {}", shown, output.empty() ? "failed" : output);
}

base::Result<int> openNamespace(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(systemError("opening " + path));
  return fd;
}

std::size_t threadCount() {
  std::error_code ignored;
  std::size_t count = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++count;
  }
  return count;
}

// Namespaces of pairs whose process has gone (killed before its destructors ran).
void removeAbandonedPairs() {
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator("/run/netns", ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("velmora-c-") && !name.starts_with("velmora-v-")) continue;
    const std::string_view rest = std::string_view(name).substr(10);
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    if (parsed != std::errc() || pid <= 0) continue;
    if (::kill(pid, 0) != 0 && errno == ESRCH) (void)runCommand({kIp, "netns", "del", name});
  }
}

}  // namespace

NetnsEntry::NetnsEntry(NetnsEntry&& other) noexcept
    : home_(std::exchange(other.home_, -1)), owner_(other.owner_) {}

NetnsEntry::~NetnsEntry() {
  if (home_ < 0) return;
  if (owner_ != std::this_thread::get_id()) {
    std::fputs("NetnsEntry left on a thread other than the one that entered\n", stderr);
    std::abort();
  }
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

base::Result<std::unique_ptr<Netns>> Netns::Make(std::string name) {
  if (::geteuid() != 0) return base::Fail("making a network namespace needs root");
  if (std::filesystem::exists("/run/netns/" + name)) {
    (void)runCommand({kIp, "netns", "del", name});
  }
  if (auto made = runCommand({kIp, "netns", "add", name}); !made) {
    return base::Fail("cannot make a network namespace: {}", made.error());
  }
  std::unique_ptr<Netns> netns(new Netns(std::move(name)));
  if (auto up = netns->Ip({"link", "set", "lo", "up"}); !up) return base::Fail(up.error());
  return netns;
}

Netns::~Netns() { (void)runCommand({kIp, "netns", "del", name_}); }

base::Result<void> Netns::Ip(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{kIp, "-n", name_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runCommand(std::move(argv));
}

std::vector<std::string> Netns::Command(std::vector<std::string> argv) const {
  std::vector<std::string> full{kIp, "netns", "exec", name_};
  full.insert(full.end(), std::make_move_iterator(argv.begin()),
              std::make_move_iterator(argv.end()));
  return full;
}

base::Result<NetnsEntry> Netns::Enter() const {
  // The calling thread's own namespace, which may differ from the main thread's.
  auto home = openNamespace("/proc/thread-self/ns/net");
  if (!home) return base::Fail(home.error());
  NetnsEntry entry(*home);
  auto inside = openNamespace("/run/netns/" + name_);
  if (!inside) return base::Fail(inside.error());
  const int entered = ::setns(*inside, CLONE_NEWNET);
  ::close(*inside);
  if (entered != 0) {
    ::close(std::exchange(entry.home_, -1));
    return base::Fail(systemError("entering the network namespace " + name_));
  }
  return entry;
}

base::Result<NetnsEntry> Netns::EnterProcess() const {
  if (const std::size_t threads = threadCount(); threads != 1) {
    return base::Fail(
        "{} threads already run in this process and would stay outside the network namespace "
        "{}; run each test in a process of its own, as ctest does",
        threads, name_);
  }
  return Enter();
}

base::Result<void> Netns::Run(const std::function<void()>& fn) const {
  std::optional<base::Error> failure;
  std::thread inside([&] {
    auto entry = Enter();
    if (!entry) {
      failure = entry.error();
      return;
    }
    fn();
  });
  inside.join();
  if (failure) return base::Fail(*failure);
  return {};
}

base::Result<base::Fd> Netns::Socket(int domain, int type) const {
  base::Fd fd;
  std::optional<base::Error> failure;
  auto ran = Run([&] {
    fd = base::Fd(::socket(domain, type | SOCK_CLOEXEC, 0));
    if (fd.Get() < 0) failure = systemError("opening a socket in " + name_);
  });
  if (!ran) return base::Fail(ran.error());
  if (failure) return base::Fail(*failure);
  return fd;
}

base::Result<std::unique_ptr<NetnsPair>> NetnsPair::Make() {
  static std::atomic<int> made = 0;
  const int pid = ::getpid();
  const int serial = made++;
  removeAbandonedPairs();
  std::unique_ptr<NetnsPair> pair(new NetnsPair());
  const std::string suffix = fmt::format("{}-{}", pid, serial);
  auto connector = Netns::Make("velmora-c-" + suffix);
  if (!connector) return base::Fail(connector.error());
  pair->connector_netns_ = std::move(*connector);
  auto viewer = Netns::Make("velmora-v-" + suffix);
  if (!viewer) return base::Fail(viewer.error());
  pair->viewer_netns_ = std::move(*viewer);

  // Each pair has namespaces of its own, so parallel tests never meet; the subnet follows the
  // process only so that logs of different runs tell apart.
  const std::string net = fmt::format("10.{}.{}.", (pid >> 8) & 0xff, (pid + serial) & 0xff);
  const std::string six = fmt::format("2001:db8:{:x}::", (pid + serial) & 0xffff);
  pair->connector_ = {.netns = pair->connector_netns_.get(),
                      .address = net + "1",
                      .public_ipv4 = "203.0.113.1",
                      .ipv6 = six + "1",
                      .link = "vc0"};
  pair->viewer_ = {.netns = pair->viewer_netns_.get(),
                   .address = net + "2",
                   .public_ipv4 = "203.0.113.2",
                   .ipv6 = six + "2",
                   .link = "vv0"};
  const Netns& c = *pair->connector_netns_;
  const Netns& v = *pair->viewer_netns_;
  for (const std::string& link : {std::string("0"), std::string("1")}) {
    auto joined = c.Ip({"link", "add", "vc" + link, "type", "veth", "peer", "name", "vv" + link,
                        "netns", v.Name()});
    if (!joined) return base::Fail("cannot make a veth pair: {}", joined.error());
  }
  for (const auto& [netns, side, own] : {std::tuple{&c, &pair->connector_, std::string("vc")},
                                         std::tuple{&v, &pair->viewer_, std::string("vv")}}) {
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"addr", "add", side->address + "/24", "dev", own + "0"},
             {"addr", "add", side->public_ipv4 + "/24", "dev", own + "1"},
             {"addr", "add", side->ipv6 + "/64", "dev", own + "1", "nodad"},
             {"link", "set", own + "0", "up"},
             {"link", "set", own + "1", "up"},
             {"route", "add", "224.0.0.0/4", "dev", own + "0"}}) {
      if (auto done = netns->Ip(arguments); !done) return base::Fail(done.error());
    }
  }
  return pair;
}

base::Result<void> NetnsPair::CutViewerUdp() const {
  for (const char* family : {"-4", "-6"}) {
    auto cut =
        viewer_netns_->Ip({family, "rule", "add", "pref", "10", "ipproto", "udp", "blackhole"});
    if (!cut) return base::Fail(cut.error());
  }
  return {};
}

base::Result<void> NetnsPair::RestoreViewerUdp() const {
  for (const char* family : {"-4", "-6"}) {
    auto restored = viewer_netns_->Ip({family, "rule", "del", "pref", "10"});
    if (!restored) return base::Fail(restored.error());
  }
  return {};
}

}  // namespace velmora::testkit
