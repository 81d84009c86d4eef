// Running the installer: a child process with the arguments, waited for without a limit.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include "internal/base/fd_posix.h"
#include "internal/tightvnc/setup.h"

extern char** environ;

namespace velmora::tightvnc {
namespace {

// The installer's exit code. A Linux exit status holds 8 bits and the installer's codes go
// beyond (1603, 3010), so the installer writes its whole code as decimal text to the descriptor
// named by kExitCodeFdVariable; a program that writes nothing is judged by its exit status.
base::Result<int> RunWaited(const std::string& program, std::vector<std::string> args) {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return base::Fail("start {}: {}", program, std::strerror(errno));
  }
  const base::Fd read_end(ends[0]);
  base::Fd write_end(ends[1]);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(std::string(kExitCodeFdVariable) + "="))
      env.emplace_back(*e);
  }
  env.push_back(fmt::format("{}={}", kExitCodeFdVariable, kExitCodeFd));
  args.insert(args.begin(), program);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.Get(), kExitCodeFd);
  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  write_end.Reset();
  if (err != 0) return base::Fail("start {}: {}", program, std::strerror(err));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Fail("wait for {}: {}", program, std::strerror(errno));
  }
  char text[16] = {};
  const ssize_t got = ::read(read_end.Get(), text, sizeof text - 1);
  int code = 0;
  if (got > 0) {
    const auto [at, ec] = std::from_chars(text, text + got, code);
    if (ec == std::errc() && (at == text + got || *at == '\n')) return code;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

base::Result<void> msiexec(const Platform& platform, const std::vector<std::string>& args) {
  const auto code = RunWaited(platform.installer, args);
  if (!code) return base::Fail(code.error());
  if (*code == 0 || *code == kRebootStarted || *code == kRebootRequired) return {};
  return base::Fail("msiexec {} failed with code {} (Windows Installer)", args.front(), *code);
}

}  // namespace

base::Result<void> InstallMSI(std::string_view package, const Platform& platform) {
  std::error_code ec;
  const std::filesystem::path absolute =
      std::filesystem::absolute(std::filesystem::path(package), ec);
  const std::string path = ec ? std::string(package) : absolute.lexically_normal().string();
  struct stat st {};
  if (ec || ::stat(path.c_str(), &st) != 0) {
    return base::Fail("the TightVNC package {}: {}", path,
                      ec ? ec.message() : std::strerror(errno));
  }
  return msiexec(platform, {"/i", path, "/quiet", "/norestart", "ADDLOCAL=Server",
                            "SERVER_REGISTER_AS_SERVICE=1", "SERVER_ADD_FIREWALL_EXCEPTION=0",
                            "SERVER_ALLOW_SAS=1"});
}

base::Result<void> UninstallMSI(const Platform& platform) {
  const auto code = ProductCode(platform);
  if (!code) return base::Fail(code.error());
  if (code->empty()) return {};
  return msiexec(platform, {"/x", *code, "/quiet", "/norestart"});
}

}  // namespace velmora::tightvnc
