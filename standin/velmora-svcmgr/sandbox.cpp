#include "standin/velmora-svcmgr/sandbox.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "internal/service/manager.h"

namespace velmora::svcmgr::testing {
namespace {

namespace fs = std::filesystem;
constexpr const char* kInside = "VELMORA_TEST_NAMESPACES";
const char* const kFolders[] = {"/var/lib/velmora-platform", "/var/lib/velmora-connect",
                                "/opt/velmora-connect"};

std::string Errno() { return std::strerror(errno); }

void LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    ::ioctl(fd, SIOCSIFFLAGS, &request);
  }
  ::close(fd);
}

// Memory does not outlive a power loss: a killed X client's segments (x11vnc's XShm images, 22
// of them) would otherwise stay, and a crash matrix that kills a few hundred of them fills the
// namespace's table of 4096, after which every X client that asks for one fails.
void RemoveSharedMemory() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long key = 0;
    int id = -1;
    if (fields >> key >> id) ::shmctl(id, IPC_RMID, nullptr);
  }
}

void ReapAll() {
  for (;;) {
    if (::waitpid(-1, nullptr, 0) < 0 && errno != EINTR) return;
  }
}

// Whether this system lets a process make the three namespaces (a container may not).
bool CanUnshare() {
  const pid_t child = ::fork();
  if (child == 0) {
    ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWPID | CLONE_NEWIPC) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace

bool InPrivateNamespaces() { return ::getpid() == 1 && std::getenv(kInside) != nullptr; }

int Main(int argc, char** argv) {
  if (::geteuid() == 0 && std::getenv(kInside) == nullptr && CanUnshare()) {
    ::setenv(kInside, "1", 1);
    // A private IPC namespace too: the shared memory of an X server or x11vnc that a test kills
    // goes with the namespace instead of filling the system's table.
    std::vector<std::string> args = {
        "unshare",      "--mount",      "--net",
        "--pid",        "--ipc",        "--fork",
        "--mount-proc", "--kill-child", fs::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<char*> argp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    ::execvp("unshare", argp.data());
    std::fprintf(stderr, "run the tests in private namespaces: unshare: %s\n", Errno().c_str());
    ::unsetenv(kInside);
  }
  if (InPrivateNamespaces()) LoopbackUp();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

base::Result<std::unique_ptr<Sandbox>> Sandbox::Make(Options options) {
  if (!InPrivateNamespaces()) {
    return base::Fail(base::Error(
        "needs root and private namespaces (the test's main runs itself under unshare)"));
  }
  std::unique_ptr<Sandbox> sandbox(new Sandbox(std::move(options)));
  const std::string group = Scratch() + "/group";
  std::error_code ec;
  for (const char* folder : kFolders) fs::create_directories(folder, ec);
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
    return base::Fail("mount /run: {}", Errno());
  }
  for (const char* folder : kFolders) {
    if (::mount("tmpfs", folder, "tmpfs", 0, "mode=0755") != 0) {
      return base::Fail("mount {}: {}", folder, Errno());
    }
  }
  fs::create_directories(Scratch());
  fs::copy_file("/etc/group", group, ec);
  if (ec || ::mount(group.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    return base::Fail("a private /etc/group: {}", Errno());
  }
  return sandbox;
}

Sandbox::~Sandbox() {
  KillAll();
  ::umount("/etc/group");
  for (const char* folder : kFolders) ::umount2(folder, MNT_DETACH);
  ::umount2("/run", MNT_DETACH);
}

base::Result<void> Sandbox::StartManager() {
  if (manager_ > 0) return base::Fail(base::Error("the manager runs already"));
  const std::string log = Scratch() + "/svcmgr.log";
  const std::string scale = fmt::format("--time-scale={}", options_.time_scale);
  manager_ = ::fork();
  if (manager_ < 0) return base::Fail("fork: {}", Errno());
  if (manager_ == 0) {
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    ::execl(options_.program.c_str(), options_.program.c_str(), scale.c_str(), nullptr);
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (service::ServiceManager::Connect()) return {};
    int status = 0;
    if (::waitpid(manager_, &status, WNOHANG) == manager_) {
      manager_ = -1;
      return base::Fail("the manager ended at its start: {}", ManagerLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return base::Fail(base::Error("the manager did not answer within 10 s"));
}

base::Result<int> Sandbox::StopManager() {
  if (manager_ <= 0) return base::Fail(base::Error("the manager does not run"));
  ::kill(manager_, SIGTERM);
  int status = 0;
  const pid_t got = ::waitpid(manager_, &status, 0);
  manager_ = -1;
  if (got < 0) return base::Fail("wait for the manager: {}", Errno());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Sandbox::KillAll() {
  if (!InPrivateNamespaces()) return;
  ::kill(-1, SIGKILL);  // as the namespace's first process: everyone but itself
  if (manager_ > 0) ::waitpid(manager_, nullptr, 0);
  manager_ = -1;
  ReapAll();
  RemoveSharedMemory();
}

std::string Sandbox::ManagerLog() const {
  std::ifstream in(Scratch() + "/svcmgr.log");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

int RunToEnd(const std::vector<std::string>& args, const posix_spawn_file_actions_t& actions,
             bool traced) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!traced || !std::string_view(*e).starts_with("ASAN_OPTIONS=")) env_text.emplace_back(*e);
  }
  if (traced) env_text.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace velmora::svcmgr::testing
