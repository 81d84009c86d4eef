// Test fixtures of the screen helper: a child process with its standard output and error kept,
// and an Xvfb of the test's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::helper::testing {

// A child process; killed and reaped when the handle goes. Its standard output and error go to
// files read after it ends. DISPLAY is never inherited: only what env names is added.
class Child {
 public:
  // With a uid, the child runs as that user and group (the caller must be root).
  Child(std::vector<std::string> argv, std::map<std::string, std::string> env = {},
        std::optional<uid_t> uid = std::nullopt);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Why the program did not start (it cannot be run by the uid asked for, say); empty when it
  // runs. Known when the constructor returns.
  const std::string& StartFailure() const { return start_failure_; }
  // The exit code (128 + the signal for a killed child), or nothing when it still runs at the
  // deadline.
  std::optional<int> Wait(std::chrono::milliseconds within = std::chrono::seconds(20));
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the standard error holds the text; false at the deadline.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds within = std::chrono::seconds(20)) const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string start_failure_;
  std::string out_path_;
  std::string err_path_;
};

// The absolute path of a program built next to the test binary.
std::string BuiltProgram(const std::string& name);

// An Xvfb on a display it picks itself, so parallel tests never share one.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  // ":N", or empty when Xvfb did not start.
  const std::string& Display() const { return display_; }
  // The server's process, for tests that make it hang (SIGSTOP) and go on (SIGCONT).
  pid_t Pid() const { return xvfb_ ? xvfb_->Pid() : -1; }
  // Sets a STRING property of the root window; nothing removes it.
  bool SetRootProperty(const std::string& name, const std::string& value);
  bool DeleteRootProperty(const std::string& name);

 private:
  std::optional<Child> xvfb_;
  std::string display_;
};

}  // namespace velmora::helper::testing
