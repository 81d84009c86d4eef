// How the Linux layer makes a helper process: fork and exec under the account's ids, in a cgroup
// of its own that stands for the job, with a pidfd to watch it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/screenlauncher/helper.h"
#include "internal/screenlauncher/privileges.h"

namespace velmora::screenlauncher {

struct ProcessSpec {
  std::string path;
  std::vector<std::string> args;  // after the path
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<gid_t> groups;
  std::vector<int> capabilities;  // what the process may keep; none for the helper
  std::vector<std::string> env;
  // The tests' stand-in for the account that stops or kills the new process after it has taken
  // the account's ids and before it runs the program: the process raises this signal on itself
  // there. 0: none.
  int raise_before_exec = 0;
};

// Makes the process: its output (standard output and error) goes to the output reader, its
// standard input is empty, and it inherits nothing else. Blocking (fork): for the worker thread,
// which becomes the process's parent.
Result<std::unique_ptr<Spawned>> SpawnHelper(const ProcessSpec& spec);

}  // namespace velmora::screenlauncher
