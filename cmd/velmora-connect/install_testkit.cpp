#include "cmd/velmora-connect/install_testkit.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/service/control.h"
#include "internal/service/manager.h"
#include "internal/service/programs.h"
#include "internal/tightvnc/settings.h"
#include "internal/tightvnc/setup.h"
#include "standin/velmora-svcmgr/sandbox.h"

extern char** environ;

namespace velmora::connect::testing {

namespace fs = std::filesystem;
using svcmgr::testing::Sandbox;

std::string ReadFile(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

std::string Version(std::string_view name) { return kRoot + "/versions/" + std::string(name); }

std::string Program(std::string_view version, std::string_view program) {
  return Version(version) + "/" + std::string(program);
}

Ran RunProgram(const std::vector<std::string>& args, bool traced) {
  const std::string out = Sandbox::Scratch() + "/out";
  const std::string err = Sandbox::Scratch() + "/err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  const int code = svcmgr::testing::RunToEnd(args, actions, traced);
  posix_spawn_file_actions_destroy(&actions);
  Ran ran;
  if (code < 0) return ran;
  ran.code = code;
  ran.out = ReadFile(out);
  ran.err = ReadFile(err);
  return ran;
}

std::string Show(const Ran& ran) {
  return "exit " + std::to_string(ran.code) + "\nstdout:\n" + ran.out + "stderr:\n" + ran.err;
}

Services ServicesNow() {
  Services state;
  auto manager = service::ServiceManager::Connect();
  if (!manager) return state;
  for (const std::string_view name :
       {service::kLauncherService, service::kConnectService, tightvnc::kServiceName}) {
    auto opened = manager->Open(name);
    if (!opened) continue;
    const auto status = opened->Query();
    const auto config = opened->Config();
    if (!status || !config) {
      state[std::string(name)] = {.program = "(unreadable)"};
      continue;
    }
    state[std::string(name)] = {.running = status->state == service::kStateRunning,
                                .program = service::programOf(config->command_line),
                                .disabled = config->start_type == service::kStartDisabled};
  }
  return state;
}

std::string Show(const Services& services) {
  std::string out = "{";
  for (const auto& [name, s] : services) {
    out += " " + name + (s.running ? " running " : " stopped ") + s.program +
           (s.disabled ? " disabled;" : ";");
  }
  return out + " }";
}

std::string Processes() {
  std::string out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string line = ReadFile(entry.path().string() + "/cmdline");
    std::ranges::replace(line, '\0', ' ');
    out += pid + " " + line + "\n";
  }
  return out;
}

std::string Package(const Programs& programs, std::string_view version, bool screen) {
  std::vector<std::string> args = {programs.package_script, "--version", std::string(version)};
  if (!screen) args.emplace_back("--no-screen");
  args.push_back(programs.build_dir);
  args.push_back(kRoot);
  const Ran ran = RunProgram(args);
  if (ran.code != 0 || ran.out != Version(version) + "\n") return Show(ran);
  return "";
}

std::string ServerPackage(const Programs& programs, std::string_view extra) {
  const std::string path = Sandbox::Scratch() + "/tightvnc.msi";
  std::ofstream(path, std::ios::trunc)
      << "product=" << kProduct << "\nupgrade=" << tightvnc::kUpgradeCode
      << "\nprogram=" << programs.vncserver << "\n"
      << extra;
  return path;
}

base::Result<void> PlaceInstaller(const Programs& programs) {
  std::error_code ec;
  fs::create_directories(fs::path(tightvnc::kInstallerPath).parent_path(), ec);
  fs::copy_file(programs.msiexec, tightvnc::kInstallerPath, fs::copy_options::overwrite_existing,
                ec);
  if (ec) return base::Fail("place the installer: {}", ec.message());
  return {};
}

base::Result<void> PrivateVarLib() {
  for (const char* folder : {"/var/lib/velmora-connect", "/var/lib/velmora-platform"}) {
    if (::umount2(folder, MNT_DETACH) != 0) {
      return base::Fail("umount {}: {}", folder, std::strerror(errno));
    }
  }
  const std::string upper = svcmgr::testing::Sandbox::Scratch() + "/var-lib/upper";
  const std::string work = svcmgr::testing::Sandbox::Scratch() + "/var-lib/work";
  fs::create_directories(upper);
  fs::create_directories(work);
  const std::string data = "lowerdir=/var/lib,upperdir=" + upper + ",workdir=" + work;
  if (::mount("overlay", "/var/lib", "overlay", 0, data.c_str()) != 0) {
    return base::Fail("{}: {}", ErrNoOverlay, std::strerror(errno));
  }
  fs::remove_all(kState);
  fs::remove_all(service::kPlatformRoot);
  fs::create_directory(service::kPlatformRoot);
  fs::permissions(service::kPlatformRoot, fs::perms(0755));
  return {};
}

void PrivateVarLibEnd() { ::umount2("/var/lib", MNT_DETACH); }

base::Result<void> PrivateTmp() {
  if (::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    return base::Fail("mount /tmp: {}", std::strerror(errno));
  }
  return {};
}

void PrivateTmpEnd() { ::umount2("/tmp", MNT_DETACH); }

base::Result<pid_t> StartConsole() {
  std::array<int, 2> fds{};
  if (::pipe(fds.data()) != 0) return base::Fail(base::Error("pipe"));
  const std::vector<std::string> args = {
      "/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
      "640x480x24"};
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string number;
  char c = 0;
  while (spawned == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (number.empty()) return base::Fail(base::Error("Xvfb did not start"));
  std::error_code ec;
  fs::create_directories("/run/systemd/seats", ec);
  fs::create_directories("/run/systemd/sessions", ec);
  std::ofstream("/run/systemd/seats/seat0") << "IS_SEAT0=1\nACTIVE=7\n";
  std::ofstream("/run/systemd/sessions/7")
      << "USER=nobody\nCLASS=user\nDISPLAY=:" << number << "\n";
  return pid;
}

}  // namespace velmora::connect::testing
