// The update's crash matrix: the transaction, driven by a program of its own against the real
// service manager and real version folders in private namespaces, is killed at every write,
// rename, unlink, flush and service-manager request of a switch to a first version, of an
// update from A to B, of an undo, of a security outcome, and of a recovery itself (strace's
// syscall fault injection). After each kill a recovery must end with 0 and leave no journal,
// no temporary and a free lock, every service as it stood before or as the transaction would
// have left it, and a following update must succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/velmora-connect/update.h"
#include "internal/pkgmanifest/manifest.h"
#include "internal/service/control.h"
#include "internal/service/manager.h"
#include "internal/service/programs.h"
#include "standin/velmora-svcmgr/sandbox.h"

extern char** environ;

namespace velmora::connect {
namespace {

namespace fs = std::filesystem;
using svcmgr::testing::Sandbox;

const std::string kRoot = "/opt/velmora-connect";
const std::string kA = kRoot + "/versions/A";
const std::string kB = kRoot + "/versions/B";
const std::vector<std::string> kServices = {std::string(service::kLauncherService),
                                            std::string(service::kConnectService)};

// The steps a kill may land on: every change to a file and every request to the manager.
const std::vector<std::string> kSteps = {"write",     "pwrite64", "rename", "renameat", "renameat2",
                                         "link",      "linkat",   "unlink", "unlinkat", "fsync",
                                         "fdatasync", "fchmod",   "fchown", "flock",    "sendto",
                                         "recvfrom",  "sendmsg",  "recvmsg"};

struct ServiceState {
  bool running = false;
  std::string program;
  bool disabled = false;
  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};
using State = std::map<std::string, ServiceState>;  // the services that exist

std::string Show(const State& state) {
  std::string out = "{";
  for (const auto& [name, s] : state) {
    out += " " + name + (s.running ? " running " : " stopped ") + s.program +
           (s.disabled ? " disabled;" : ";");
  }
  return out + " }";
}

State Services() {
  State state;
  auto manager = service::ServiceManager::Connect();
  if (!manager) {
    ADD_FAILURE() << manager.error().Message();
    return state;
  }
  for (const std::string& name : kServices) {
    auto opened = manager->Open(name);
    if (!opened) continue;
    const auto status = opened->Query();
    const auto config = opened->Config();
    if (!status || !config) {
      ADD_FAILURE() << name << ": the service could not be read";
      continue;
    }
    state[name] = {.running = status->state == service::kStateRunning,
                   .program = service::programOf(config->command_line),
                   .disabled = config->start_type == service::kStartDisabled};
  }
  return state;
}

// Runs a program to its end; its exit code, or 128 and the signal.
int RunProgram(const std::vector<std::string>& args, const std::string& log, bool traced = false) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int code = svcmgr::testing::RunToEnd(args, actions, traced);
  posix_spawn_file_actions_destroy(&actions);
  return code;
}

std::string Read(const std::string& path) {
  std::stringstream s;
  s << std::ifstream(path).rdbuf();
  return s.str();
}

std::string Tail(const std::string& text, int lines) {
  std::size_t at = text.size();
  while (lines-- > 0 && at > 0) at = text.rfind('\n', at - 1);
  return at == std::string::npos ? text : text.substr(at);
}

// How often the driver reaches each step of kSteps, from one traced run.
std::map<std::string, int> StepCounts(const std::string& trace) {
  std::map<std::string, int> counts;
  std::istringstream lines(Read(trace));
  for (std::string line; std::getline(lines, line);) {
    const auto paren = line.find('(');
    if (paren == std::string::npos || line.starts_with("---") || line.starts_with("+++")) continue;
    ++counts[line.substr(0, paren)];
  }
  return counts;
}

struct KillPoint {
  std::string step;
  int when = 0;
};

class UpdateCrashMatrix : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!svcmgr::testing::InPrivateNamespaces()) {
      GTEST_SKIP() << "needs root and private namespaces (the test's main runs itself under "
                      "unshare)";
    }
    ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0)
          << "needs strace for its fault injection (scripts/bootstrap installs it)";
    auto sandbox = Sandbox::Make({.program = SVCMGR_PROGRAM});
    ASSERT_TRUE(sandbox) << sandbox.error().Message();
    sandbox_ = std::move(*sandbox);
    log_ = Sandbox::Scratch() + "/driver.log";
  }

  // A computer with nothing installed, versions A and B in place, and the manager booted; with
  // installed, version A switched in as a first version and running.
  void Reset(bool installed) {
    sandbox_->KillAll();
    for (const std::string& dir : {std::string(service::kPlatformRoot), kRoot}) {
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
    Package(kA);
    const auto started = sandbox_->StartManager();
    ASSERT_TRUE(started) << started.error().Message();
    if (installed) {
      ASSERT_EQ(Driver({"first", kA}), 0) << Read(log_);
    }
    // After A's install tidied the versions folder.
    Package(kB);
  }

  static void Package(const std::string& dir) {
    fs::create_directories(dir);
    std::string manifest;
    for (std::string_view name :
         {service::kConnectProgram, service::kLauncherProgram, service::kHelperProgram}) {
      const std::string path = dir + "/" + std::string(name);
      fs::copy_file(UPDATE_CRASH_SERVICE, path);
      manifest += pkgmanifest::sumFile(path).value() + "  " + std::string(name) + "\n";
    }
    std::ofstream(dir + "/manifest.sha256") << manifest;
  }

  int Driver(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> all = prefix;
    all.push_back(UPDATE_CRASH_DRIVER);
    all.insert(all.end(), args.begin(), args.end());
    std::ofstream(log_, std::ios::trunc).flush();  // the log of this run alone
    return RunProgram(all, log_, !prefix.empty());
  }

  static std::vector<std::string> Strace(const KillPoint& kill) {
    return {"/usr/bin/strace",
            "-qq",
            "-o",
            "/dev/null",
            "-e",
            "trace=" + kill.step,
            "-e",
            "inject=" + kill.step + ":signal=KILL:when=" + std::to_string(kill.when)};
  }

  // Every kill point of the driver's run with args from the state arrange makes.
  std::vector<KillPoint> KillPoints(const std::function<void()>& arrange,
                                    const std::vector<std::string>& args) {
    arrange();
    const std::string trace = Sandbox::Scratch() + "/trace";
    std::string set;
    for (const std::string& step : kSteps) set += (set.empty() ? "" : ",") + step;
    EXPECT_EQ(Driver(args, {"/usr/bin/strace", "-qq", "-o", trace, "-e", "trace=" + set}), 0)
        << Read(log_);
    std::vector<KillPoint> points;
    for (const auto& [step, count] : StepCounts(trace)) {
      for (int when = 1; when <= count; ++when) points.push_back({step, when});
    }
    return points;
  }

  // The state after a kill and a recovery is one of the two, and everything is tidy.
  void ExpectRecovered(const KillPoint& kill, const State& before, const State& after) {
    const std::string where = kill.step + " #" + std::to_string(kill.when);
    ASSERT_EQ(Driver({"recover"}), 0) << where << "\n"
                                      << Read(log_) << "the manager's log, its end:\n"
                                      << Tail(sandbox_->ManagerLog(), 30);
    EXPECT_FALSE(fs::exists(kRoot + "/" + std::string(kJournalName))) << where;
    for (const auto& entry : fs::directory_iterator(kRoot)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".update-journal.json.tmp-"))
          << where << ": " << entry.path();
    }
    {
      auto lock = updateLock::acquire(kRoot + "/" + std::string(kLockName));
      EXPECT_TRUE(lock) << where << ": " << lock.error().Message();
    }
    const State now = Services();
    EXPECT_TRUE(now == before || now == after)
        << where << ": " << Show(now) << "\nbefore: " << Show(before) << "\nafter: " << Show(after);
    ASSERT_EQ(Driver({"update", kB}), 0) << where << ": the following update\n" << Read(log_);
  }

  struct Scenario {
    std::string name;
    bool installed;                       // version A runs before
    std::vector<std::string> args;        // the driver's run that is killed
    std::vector<std::string> setup = {};  // a run that makes the state to recover from
  };

  // Runs the scenario's matrix, every stride-th point (and the last); the number run.
  int RunMatrix(const Scenario& s, int stride) {
    const auto arrange = [&] {
      Reset(s.installed);
      if (!s.setup.empty()) {
        ASSERT_EQ(Driver(s.setup), 0) << Read(log_);
      }
    };
    Reset(s.installed);
    const State before = Services();
    // The counting run is not killed: what it leaves is the transaction's own outcome.
    const std::vector<KillPoint> points = KillPoints(arrange, s.args);
    const State after = Services();
    int run = 0;
    int killed = 0;  // the others came to their end before the step was reached
    for (std::size_t i = 0; i < points.size(); ++i) {
      if (i % stride != 0 && i + 1 != points.size()) continue;
      arrange();
      if (Driver(s.args, Strace(points[i])) == 128 + SIGKILL) ++killed;
      ExpectRecovered(points[i], before, after);
      if (HasFatalFailure()) break;
      ++run;
    }
    std::printf("update crash matrix, %s: %zu kill points, %d run, %d of them killed\n",
                s.name.c_str(), points.size(), run, killed);
    return run;
  }

  void RunAll(int stride) {
    const Scenario scenarios[] = {
        {"a first version", false, {"first", kB}},
        {"an update from A to B", true, {"update", kB}},
        {"an undo", true, {"undo", kB}},
        {"a security outcome", true, {"secure", kB}},
        {"a recovery", true, {"recover"}, {"crash", kB}},
    };
    int total = 0;
    for (const Scenario& s : scenarios) {
      total += RunMatrix(s, stride);
      if (HasFatalFailure()) return;
    }
    std::printf("update crash matrix: %d kills, %s\n", total,
                HasFailure() ? "some were not recovered" : "every one recovered");
  }

  std::unique_ptr<Sandbox> sandbox_;
  std::string log_;
};

// Built twice: every kill point (EveryKillIsRecovered, under the label matrix), and a sample of
// every UPDATE_CRASH_STRIDE-th in every run of the tests (SampledKillsAreRecovered).
TEST_F(UpdateCrashMatrix, UPDATE_CRASH_TEST) { RunAll(UPDATE_CRASH_STRIDE); }

}  // namespace
}  // namespace velmora::connect

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
