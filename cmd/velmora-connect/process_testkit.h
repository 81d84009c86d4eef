// What the connector's process-level tests share: a file read whole, waiting for a condition or
// an exit, a pseudo-terminal read until a text shows, a child stripped of every capability, the services registered to start on demand, and a fixture
// whose process sits in a private mount namespace with a /var/lib of the test's own, so the
// state folder the real program finds is the test's.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "internal/base/error.h"
#include "internal/service/manager.h"
#include "internal/store/layout.h"

namespace velmora::connect::testkit {

std::string Slurp(const std::filesystem::path& path);

// True once pred holds, asked again every poll until within has passed.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within,
                std::chrono::milliseconds poll = std::chrono::milliseconds(20)) {
  for (const auto end = std::chrono::steady_clock::now() + within;
       std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(poll)) {
    if (pred()) return true;
  }
  return pred();
}

// In a forked child before exec: no capability inherited, none in the bounding set, so a root
// program starts with empty sets. Ends the child with 126 where that fails.
void DropEveryCapability();

// Registers the service as the installer does, but started on demand only, so a test decides
// when it runs.
base::Result<service::Service> RegisterOnDemand(const service::ServiceManager& manager,
                                                std::string_view name, const std::string& program);

// The exit code of pid once it has ended (128 + the signal where a signal ended it), then pid
// is -1; nullopt while it runs.
std::optional<int> Reap(pid_t& pid);

// Reads the terminal into screen until text has appeared there; false once limit has passed
// without it, or the terminal closed.
bool ReadUntil(int terminal, std::string& screen, std::string_view text,
               std::chrono::milliseconds limit);

// What Reap gives once pid has ended, asked until limit has passed (then -1); the terminal, where
// there is one (>= 0), is read into screen meanwhile so the program never blocks writing to it.
int AwaitExit(pid_t& pid, int terminal, std::string& screen, std::chrono::milliseconds limit);

// Needs root; skips otherwise. root_ is a fresh folder under the temporary directory; the child
// in pid_ is killed at the end.
class PrivateStateTest : public ::testing::Test {
 protected:
  explicit PrivateStateTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path root_;
  store::Layout layout_;
  pid_t pid_ = -1;

 private:
  std::string prefix_;
};

}  // namespace velmora::connect::testkit
