#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "screen-helper/tests/process.h"

extern char** environ;

namespace velmora::helper::testing {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TempPath(const std::string& what) {
  static int serial = 0;
  return (std::filesystem::temp_directory_path() /
          ("helper-" + std::to_string(getpid()) + "-" + std::to_string(++serial) + "." + what))
      .string();
}

// The first folder on the program's path that the user cannot pass, or nothing.
std::string ClosedFolder(const std::filesystem::path& program, uid_t uid) {
  std::filesystem::path folder;
  for (const auto& part : program.parent_path()) {
    folder /= part;
    struct stat info {};
    if (stat(folder.c_str(), &info) != 0) continue;
    const mode_t search = info.st_uid == uid ? S_IXUSR : info.st_gid == uid ? S_IXGRP : S_IXOTH;
    if ((info.st_mode & search) == 0) {
      char mode[8];
      std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(info.st_mode & 07777));
      return folder.string() + " (owner " + std::to_string(info.st_uid) + ", mode " + mode + ")";
    }
  }
  return {};
}

std::string StartFailureText(const std::string& program, uid_t uid, int step, int error) {
  static constexpr const char* kSteps[] = {"set up its standard files", "become uid",
                                           "run the program"};
  std::string text = "cannot start " + program + " as uid " + std::to_string(uid) + ": " +
                     kSteps[std::clamp(step, 0, 2)] + ": " + std::strerror(error);
  if (step == 2 && error == EACCES) {
    if (const std::string closed = ClosedFolder(program, uid); !closed.empty()) {
      text += "; the folder " + closed + " is closed to that user";
    }
  }
  return text;
}

}  // namespace

Child::Child(std::vector<std::string> argv, std::map<std::string, std::string> env,
             std::optional<uid_t> uid)
    : out_path_(TempPath("out")), err_path_(TempPath("err")) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string key(entry.substr(0, entry.find('=')));
    if (key == "DISPLAY" || env.contains(key)) continue;
    env_storage.emplace_back(entry);
  }
  for (const auto& [key, value] : env) env_storage.push_back(key + "=" + value);
  std::vector<char*> env_pointers;
  for (auto& e : env_storage) env_pointers.push_back(e.data());
  env_pointers.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  if (uid) {
    // The child tells why it did not get to run the program over a pipe that exec closes.
    int status_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0) {
      start_failure_ = "pipe2: " + std::string(std::strerror(errno));
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      const auto fail = [&](int step) {
        const int error[2] = {step, errno};
        [[maybe_unused]] const ssize_t told = write(status_pipe[1], error, sizeof(error));
        _exit(127);
      };
      close(status_pipe[0]);
      const int in = open("/dev/null", O_RDONLY);
      const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 ||
          dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
        fail(0);
      }
      if (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0) fail(1);
      execve(args[0], args.data(), env_pointers.data());
      fail(2);
    }
    close(status_pipe[1]);
    int error[2] = {0, 0};
    ssize_t got = 0;
    do {
      got = read(status_pipe[0], error, sizeof(error));
    } while (got < 0 && errno == EINTR);
    close(status_pipe[0]);
    if (got > 0) start_failure_ = StartFailureText(argv[0], *uid, error[0], error[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env_pointers.data()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

Child::~Child() {
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  std::filesystem::remove(out_path_);
  std::filesystem::remove(err_path_);
}

std::optional<int> Child::Wait(std::chrono::milliseconds within) {
  if (status_ || pid_ <= 0) return status_;
  const auto give_up = std::chrono::steady_clock::now() + within;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= give_up) return std::nullopt;
    std::this_thread::sleep_for(2ms);
  }
}

std::string Child::Stdout() const { return ReadFile(out_path_); }
std::string Child::Stderr() const { return ReadFile(err_path_); }

bool Child::WaitForStderr(const std::string& text, std::chrono::milliseconds within) const {
  const auto give_up = std::chrono::steady_clock::now() + within;
  while (Stderr().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string BuiltProgram(const std::string& name) {
  return (std::filesystem::canonical("/proc/self/exe").parent_path() / name).string();
}

Xvfb::Xvfb() {
  int fds[2];
  if (pipe(fds) != 0) return;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  xvfb_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
                                         "-nolisten", "tcp", "-noreset", "-screen", "0",
                                         "320x240x24"});
  close(fds[1]);
  std::string number;
  char c = 0;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) display_ = ":" + number;
}

Xvfb::~Xvfb() = default;

bool Xvfb::SetRootProperty(const std::string& name, const std::string& value) {
  ::Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return false;
  const Atom atom = XInternAtom(display, name.c_str(), False);
  XChangeProperty(display, DefaultRootWindow(display), atom, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(value.data()),
                  static_cast<int>(value.size()));
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

bool Xvfb::DeleteRootProperty(const std::string& name) {
  ::Display* display = XOpenDisplay(display_.c_str());
  if (display == nullptr) return false;
  XDeleteProperty(display, DefaultRootWindow(display), XInternAtom(display, name.c_str(), False));
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace velmora::helper::testing
