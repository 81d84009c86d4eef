// A helper's job on Linux: a cgroup of its own beneath the launcher's, which holds the helper and
// every process it starts, also those that leave its session or process group, and is ended whole
// through cgroup.kill. Ending a job takes no capability: the launcher owns the cgroup's files.
#pragma once

#include <string>
#include <utility>

#include "internal/base/error.h"
#include "internal/base/fd_posix.h"

namespace velmora::screenlauncher {

// The calling process's cgroup, as a folder of the mounted cgroup2 hierarchy.
base::Result<std::string> OwnCgroup();

class Job {
 public:
  // Makes the folder of this launcher's jobs beneath its own cgroup, and ends the jobs that
  // launchers no longer running (killed, so they could not end them) left behind. Both may need
  // a capability the launcher gives up at start: it runs before. Idempotent.
  static base::Result<void> Prepare();
  // A new, empty job (Prepare first if it has not run). Blocking (file system work): for the
  // worker thread.
  static base::Result<Job> Make();

  Job(Job&& other) noexcept
      : path_(std::exchange(other.path_, {})), procs_(std::move(other.procs_)) {}
  Job& operator=(Job&&) = delete;
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;
  // Ends what is left in the job and removes it when it is empty.
  ~Job();

  // Write "0" here from a process to move it into the job (its cgroup.procs, open for writing).
  int Joiner() const { return procs_.Get(); }
  // Ends every process in the job.
  void Kill() const;
  // Removes the job once no process is left in it; false while one is.
  bool Remove();
  const std::string& Path() const { return path_; }

 private:
  Job(std::string path, base::Fd procs) : path_(std::move(path)), procs_(std::move(procs)) {}

  std::string path_;  // empty once removed
  base::Fd procs_;
};

}  // namespace velmora::screenlauncher
