// scripts/demo as its tests run it: on this build (building nothing), with its output in a file,
// in a session of its own as CI has it.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace velmora::demo::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether this system lets root make the namespaces the demo runs in (a container may not).
inline std::string CannotRun() {
  if (::geteuid() != 0) return "the demo needs root";
  const int rc = std::system("unshare --mount --net --pid --uts --fork true >/dev/null 2>&1");
  if (rc != 0) return "this system does not let the demo make its private namespaces";
  return {};
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = CannotRun(); !why.empty()) GTEST_SKIP() << why;
    char folder[] = "/tmp/velmora-demo-test.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    out_ = folder;
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!out_.empty()) fs::remove_all(out_, ec);
  }

  // The demo on this build, its output in a file; builds nothing.
  void Start() {
    const std::string log = (out_ / "demo.out").string();
    std::vector<std::string> args = {DEMO_SCRIPT, "--build", BUILD_DIR, "--out", out_.string()};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A session of its own: no terminal, as CI runs it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  std::string Output() const { return Read(out_ / "demo.out"); }

  // The exit code, or -1 when it did not end in time (it is then killed).
  int Wait(std::chrono::seconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(100ms);
    }
    return -1;
  }

  fs::path out_;
  pid_t pid_ = -1;
};

}  // namespace velmora::demo::testing
