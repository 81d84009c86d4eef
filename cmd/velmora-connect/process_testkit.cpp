#include "cmd/velmora-connect/process_testkit.h"

#include <linux/capability.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/service/control.h"

namespace velmora::connect::testkit {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void DropEveryCapability() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &header, data) != 0) ::_exit(126);
  data[0].inheritable = data[1].inheritable = 0;
  if (::syscall(SYS_capset, &header, data) != 0) ::_exit(126);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) ::_exit(126);
  }
}

base::Result<service::Service> RegisterOnDemand(const service::ServiceManager& manager,
                                                std::string_view name, const std::string& program) {
  const auto spec = service::spec(name);
  if (!spec) return base::Fail(spec.error());
  service::ServiceConfig config = spec->config;
  config.start_type = service::kStartDemand;
  return service::registerService(manager, name, program, {"run"}, spec->after_create, config);
}

std::optional<int> Reap(pid_t& pid) {
  int status = 0;
  if (::waitpid(pid, &status, WNOHANG) != pid) return std::nullopt;
  pid = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool ReadUntil(int terminal, std::string& screen, std::string_view text,
               std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (screen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd wait{terminal, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(terminal, buffer, sizeof buffer);
    if (n <= 0) return screen.find(text) != std::string::npos;
    screen.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

int AwaitExit(pid_t& pid, int terminal, std::string& screen, std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (terminal >= 0) ReadUntil(terminal, screen, "\x01never", 20ms);
    if (const auto code = Reap(pid)) return *code;
    if (terminal < 0) std::this_thread::sleep_for(10ms);
  }
  return -1;
}

void PrivateStateTest::SetUp() {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the state folder is the system's";
  root_ = fs::temp_directory_path() / (prefix_ + std::to_string(::getpid()));
  fs::remove_all(root_);
  fs::create_directories(root_ / "lib");
  ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
  ASSERT_EQ(::mount((root_ / "lib").c_str(), "/var/lib", nullptr, MS_BIND, nullptr), 0);
  layout_.Dir = store::DefaultDir();
  ASSERT_TRUE(layout_.CreatePrivateDir());
}

void PrivateStateTest::TearDown() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (!root_.empty()) {
    ::umount("/var/lib");
    fs::remove_all(root_);
  }
}

}  // namespace velmora::connect::testkit
