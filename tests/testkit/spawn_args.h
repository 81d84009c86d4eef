// Arguments and environment for posix_spawn of a test's child process. The caller's DISPLAY is
// left out, so a child only ever sees the display its test started.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace velmora::testkit {

class SpawnArgs {
 public:
  explicit SpawnArgs(std::vector<std::string> argv) : argv_(std::move(argv)) {
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("DISPLAY=")) env_.emplace_back(*e);
    }
    for (auto& a : argv_) argv_ptrs_.push_back(a.data());
    argv_ptrs_.push_back(nullptr);
    for (auto& e : env_) env_ptrs_.push_back(e.data());
    env_ptrs_.push_back(nullptr);
  }
  SpawnArgs(const SpawnArgs&) = delete;
  SpawnArgs& operator=(const SpawnArgs&) = delete;

  const char* Path() const { return argv_ptrs_.front(); }
  char* const* Argv() { return argv_ptrs_.data(); }
  char* const* Env() { return env_ptrs_.data(); }

 private:
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::vector<char*> argv_ptrs_;
  std::vector<char*> env_ptrs_;
};

}  // namespace velmora::testkit
