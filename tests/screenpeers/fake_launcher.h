// A launcher for tests: starts the fake screen helper (or any helper program) as a real process
// on the session's pipe, watches it, and reports its end and a desktop swap (exit codes 20, 21).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/media/iface.h"

namespace velmora::screenpeers {

// The fake helper's path, as the build knows it.
std::string FakeHelperPath();

class FakeLauncher {
 public:
  explicit FakeLauncher(std::string program = FakeHelperPath());

  // The extra arguments of each start, in order; the last entry serves every later start.
  void Script(std::vector<std::vector<std::string>> perStart);
  // The next start fails as the hub fails one: with ErrNoScreenHelper.
  void FailNext();

  // The host's Launcher.
  media::Launcher Launcher();

  // The pipe names asked for so far, one per start.
  std::vector<std::string> Pipes() const;
  // The exit codes of the processes that have ended, in the order they ended.
  std::vector<int> ExitCodes() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace velmora::screenpeers
