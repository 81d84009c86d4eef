// For tests that run the service manager: the private namespaces, the system folders it and the
// services use, and the daemon itself as a real process.
//
// A test binary runs all its tests in private namespaces by defining
//   int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
// As root it runs itself again under unshare (mount, network, pid and IPC namespaces, its own
// /proc, lo up) as the namespace's first process; each test then makes a Sandbox, which mounts its
// folders and starts the daemon. The client library finds that daemon at its fixed socket path,
// so nothing is pointed anywhere. Processes of the namespace die with the test.
//
// In CMake: link velmora_svcmgr_sandbox and add
//   add_dependencies(<test> velmora-svcmgr)
//   target_compile_definitions(<test> PRIVATE SVCMGR_PROGRAM="$<TARGET_FILE:velmora-svcmgr>")
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmora::svcmgr::testing {

// The test binary's main; see above.
int Main(int argc, char** argv);
// This process is the first of the private namespaces Main made (a test skips without them).
bool InPrivateNamespaces();

// Runs a program (looked up in PATH) with the caller's file actions to its end: its exit code,
// 128 and the signal, or -1 when it cannot start. Traced (under strace) it runs without the leak
// check, which cannot run under ptrace.
int RunToEnd(const std::vector<std::string>& args, const posix_spawn_file_actions_t& actions,
             bool traced);

class Sandbox {
 public:
  struct Options {
    std::string program;      // the daemon
    double time_scale = 1.0;  // the daemon's
  };

  // Mounts tmpfs over /run, the platform root /var/lib/velmora-platform, the install folder
  // /opt/velmora-connect and the state folder /var/lib/velmora-connect, and a private copy of
  // /etc/group; the daemon is not started yet. Needs InPrivateNamespaces().
  static base::Result<std::unique_ptr<Sandbox>> Make(Options options);
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;
  // Kills every other process of the namespace, then unmounts.
  ~Sandbox();

  // Starts the daemon (the computer's boot) and waits until it answers.
  base::Result<void> StartManager();
  // SIGTERM (the computer's shutdown) and waits for the daemon's end; its exit code.
  base::Result<int> StopManager();
  // Power loss: every process of the namespace but this one is killed at once, and the
  // namespace's shared memory goes with them.
  void KillAll();
  pid_t ManagerPid() const { return manager_; }
  // Everything the daemon wrote to its standard error.
  std::string ManagerLog() const;

  // The folder of the test's own files (on the private /run). Every test process is its
  // namespace's first, so its pid is 1: a name made from the pid is no one test's alone.
  static std::string Scratch() { return "/run/velmora-test"; }

 private:
  explicit Sandbox(Options options) : options_(std::move(options)) {}
  Options options_;
  pid_t manager_ = -1;
};

}  // namespace velmora::svcmgr::testing
