// One started screen helper: its process, held in a job that ends it with everything it started
// when the job is closed, watched until it ends, its output copied into the log.
//
// A Helper lives on the launcher's io_context; its tasks (the process waiter and the output
// reader) hold its shared state, so they may outlive the Helper object itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"

namespace velmora::screenlauncher {

// How long kill and close wait for the process to end.
inline constexpr std::chrono::seconds kKillWait{10};
// The helper's output lines copied into the log. After a longer line nothing more is logged, but
// the output is still read to its end, so the helper never writes into a closed pipe.
inline constexpr int kOutputLines = 300;
inline constexpr std::size_t kOutputLineMax = 64 * 1024;
// How long a new process may take to reach the helper's program before it is ended: its account
// may stop it on the way, and the launcher must not wait on that.
inline constexpr std::chrono::seconds kExecWait{5};
// The exit code of a helper whose job the launcher ended.
inline constexpr std::uint32_t kKilledCode = 1;

class Helper {
 public:
  struct Process;  // the platform's handles and state

  Helper(std::uint32_t pid, std::shared_ptr<Process> process);
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper();

  std::uint32_t Pid() const { return pid_; }
  std::uint32_t Session() const { return session_; }
  const std::string& Desktop() const { return desktop_; }
  void Place(std::uint32_t session, std::string desktop) {
    session_ = session;
    desktop_ = std::move(desktop);
  }

  // The process has ended; does not wait.
  bool Gone() const;
  // Completes when the process has ended.
  base::Task<void> Exited() const;
  // The exit code, once the process has ended.
  std::optional<std::uint32_t> ExitCode() const;

  // Only the first call acts: unless the process has ended, ends its job with kKilledCode, then
  // waits until the process has ended or kKillWait has passed.
  base::Task<void> Kill();
  // Kill, then closes the job (whatever is left in it is ended) and waits once more; the
  // process's handle is let go only when the process has ended.
  base::Task<void> Close();

 private:
  std::uint32_t pid_;
  std::uint32_t session_ = 0;
  std::string desktop_;
  std::shared_ptr<Process> process_;
  bool killed_ = false;
};

// A helper process made, which may not run the helper's program yet. Dropping it ends the
// process and its job.
class Spawned {
 public:
  virtual ~Spawned() = default;
  // Waits, without blocking the thread, until the process runs the helper's program, and gives
  // the Helper; a process that failed or ended before it, or has not got there within wait, is
  // ended with its job and the start fails.
  virtual base::Task<base::Result<std::unique_ptr<Helper>>> Running(std::chrono::milliseconds wait,
                                                                    log::Logger log) = 0;
};

// The output reader's rule for the n-th line, counting from 1.
enum class LineFate { kLogged, kCapped, kDropped };
LineFate HelperLine(int n);

}  // namespace velmora::screenlauncher
