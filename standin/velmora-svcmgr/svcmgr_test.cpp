// The service manager stand-in as a real daemon in private namespaces, with real service
// programs: the scriptable fake service and the real screen launcher.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "internal/service/cmdline.h"
#include "internal/service/manager.h"
#include "standin/velmora-svcmgr/sandbox.h"

namespace velmora::svcmgr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using service::Service;
using service::ServiceConfig;
using service::ServiceManager;
using testing::Sandbox;

const std::string kFake = "/opt/velmora-connect/fake.exe";

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A field of /proc/PID/status.
std::string StatusField(std::uint32_t pid, const std::string& key) {
  std::istringstream in(Slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) {
      auto value = line.substr(key.size() + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      value.erase(value.find_last_not_of(" \t") + 1);
      return value;
    }
  }
  return {};
}

std::uint64_t Mask(std::initializer_list<int> capabilities) {
  std::uint64_t mask = 0;
  for (int c : capabilities) mask |= std::uint64_t{1} << c;
  return mask;
}

// The processes of the namespace running program.
int Running(const std::string& program) {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = Slurp(entry.path() / "cmdline");
    if (cmdline.starts_with(program + '\0')) ++n;
  }
  return n;
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

class Manager : public ::testing::Test {
 protected:
  void Boot(double scale) {
    auto sandbox = Sandbox::Make({SVCMGR_PROGRAM, scale});
    if (!sandbox) GTEST_SKIP() << sandbox.error().Message();
    sandbox_ = std::move(*sandbox);
    fs::copy_file(FAKE_SERVICE, kFake);
    auto started = sandbox_->StartManager();
    ASSERT_TRUE(started) << started.error().Message();
    Connect();
  }
  void SetUp() override { Boot(0.1); }

  void Connect() {
    auto manager = ServiceManager::Connect();
    ASSERT_TRUE(manager) << manager.error().Message();
    manager_.emplace(std::move(*manager));
  }

  Service Create(const std::string& name, const std::vector<std::string>& steps,
                 std::uint32_t start_type = service::kStartDemand) {
    ServiceConfig config;
    config.start_type = start_type;
    std::vector<std::string> args{kFake};
    args.insert(args.end(), steps.begin(), steps.end());
    config.command_line = service::JoinArgs(args);
    config.display_name = name;
    auto created = manager_->Create(name, config);
    EXPECT_TRUE(created) << created.error().Message();
    return std::move(*created);
  }

  static std::uint32_t Code(const base::Result<void>& r) {
    return r ? 0 : service::WinCode(r.error());
  }
  template <typename T>
  static std::uint32_t Code(const base::Result<T>& r) {
    return r ? 0 : service::WinCode(r.error());
  }

  service::ServiceStatus Query(const Service& s) {
    auto status = s.Query();
    EXPECT_TRUE(status) << status.error().Message();
    return status.value_or(service::ServiceStatus{});
  }
  bool StateIs(const Service& s, std::uint32_t state) {
    return Eventually([&] { return Query(s).state == state; });
  }

  std::unique_ptr<Sandbox> sandbox_;
  std::optional<ServiceManager> manager_;
};

TEST_F(Manager, RefusesACallerThatIsNotRootWithAccessDenied) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(1);
    }
    auto manager = ServiceManager::Connect();
    ::_exit(manager ? 0 : static_cast<int>(service::WinCode(manager.error()) & 0xff));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 5);
}

TEST_F(Manager, RunsTheProgramAsTheServiceWithItsGroupAndPrivileges) {
  Service launcher_like = Create("svc-four", {"report:running", "wait-stop", "report:stopped:0"});
  ASSERT_TRUE(
      launcher_like.SetRequiredPrivileges({"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege",
                                           "SeIncreaseQuotaPrivilege", "SeChangeNotifyPrivilege"}));
  // It leaves a child in its group, which goes with it.
  Service plain = Create("svc-plain", {"fork", "report:running", "wait-stop", "report:stopped:0"});
  ASSERT_TRUE(plain.SetRequiredPrivileges({"SeChangeNotifyPrivilege"}));
  EXPECT_EQ(Code(plain.SetRequiredPrivileges({"SeNoSuchPrivilege"})), 87U);

  const struct {
    Service* service;
    std::uint64_t caps;
  } cases[] = {
      {&launcher_like, Mask({CAP_SETUID, CAP_SETGID, CAP_SYS_RESOURCE, CAP_KILL})},
      {&plain, Mask({CAP_KILL})},
  };
  // No process gets more than the manager's own bounding set holds.
  const std::uint64_t bounding = std::stoull(StatusField(::getpid(), "CapBnd"), nullptr, 16);
  for (const auto& c : cases) {
    ASSERT_TRUE(c.service->Start());
    ASSERT_TRUE(StateIs(*c.service, service::kStateRunning));
    const std::uint32_t pid = Query(*c.service).process_id;
    ASSERT_GT(pid, 0U);
    for (const char* set : {"CapBnd", "CapPrm", "CapEff"}) {
      EXPECT_EQ(std::stoull(StatusField(pid, set), nullptr, 16), c.caps & bounding)
          << c.service->Name() << " " << set;
    }
    EXPECT_EQ(StatusField(pid, "CapInh"), "0000000000000000");
    EXPECT_EQ(StatusField(pid, "Uid").substr(0, 1), "0");
    const group* own = ::getgrnam(c.service->Name().c_str());
    ASSERT_NE(own, nullptr) << "the service's system group";
    EXPECT_LT(own->gr_gid, 1000U);
    EXPECT_EQ(StatusField(pid, "Groups"), std::to_string(own->gr_gid));
    EXPECT_EQ(::getpgid(static_cast<pid_t>(pid)), static_cast<pid_t>(pid)) << "its own group";
    const std::string environ = Slurp("/proc/" + std::to_string(pid) + "/environ");
    EXPECT_NE(environ.find("VELMORA_SERVICE_NAME=" + c.service->Name()), std::string::npos);

    ASSERT_TRUE(c.service->Control(service::kControlStop));
    ASSERT_TRUE(StateIs(*c.service, service::kStateStopped));
    EXPECT_EQ(Query(*c.service).win32_exit_code, 0U);
  }
  EXPECT_TRUE(Eventually([] { return Running(kFake) == 0; }));
}

TEST_F(Manager, AnswersWithTheWindowsCodes) {
  EXPECT_EQ(Code(manager_->Open("missing")), 1060U);
  EXPECT_EQ(Code(manager_->Create("../x", {})), 87U);
  Service svc = Create("svc", {"report:running", "wait-stop", "report:stopped:0"});
  EXPECT_EQ(Code(manager_->Create("SVC", {})), 1073U) << "names match without case";
  EXPECT_EQ(Code(svc.Control(service::kControlStop)), 1062U);
  ASSERT_TRUE(svc.Start());
  EXPECT_EQ(Code(svc.Start()), 1056U);

  Service nostop = Create("nostop", {"report:running-nostop", "sleep:60000"});
  ASSERT_TRUE(nostop.Start());
  ASSERT_TRUE(StateIs(nostop, service::kStateRunning));
  EXPECT_EQ(Code(nostop.Control(service::kControlStop)), 1052U);

  Service pending = Create("pending", {"report:start_pending", "sleep:60000"});
  ASSERT_TRUE(pending.Start());
  EXPECT_EQ(Code(pending.Control(service::kControlStop)), 1061U);

  Service disabled = Create("disabled", {"report:running"}, service::kStartDisabled);
  EXPECT_EQ(Code(disabled.Start()), 1058U);

  ServiceConfig missing;
  missing.start_type = service::kStartDemand;
  missing.command_line = R"("/opt/velmora-connect/no such.exe" run)";
  auto absent = manager_->Create("absent", missing);
  ASSERT_TRUE(absent);
  EXPECT_EQ(Code(absent->Start()), 2U);

  Service aborts = Create("aborts", {"exit:3"});
  EXPECT_EQ(Code(aborts.Start()), 1067U);
  EXPECT_EQ(Query(aborts).win32_exit_code, 1067U);

  // Deleting a running service marks it; it goes when it has stopped.
  ASSERT_TRUE(svc.Delete());
  EXPECT_TRUE(Query(svc).delete_pending);
  EXPECT_EQ(Code(svc.Delete()), 1072U);
  EXPECT_EQ(Code(manager_->Create("svc", {})), 1072U);
  EXPECT_EQ(Code(svc.ChangeConfig({})), 1072U);
  ASSERT_TRUE(svc.Control(service::kControlStop));
  EXPECT_TRUE(Eventually([&] { return Code(manager_->Open("svc")) == 1060U; }));
  EXPECT_FALSE(fs::exists(std::string(service::kRecordsDir) + "/svc"));
  EXPECT_TRUE(fs::exists(std::string(service::kRecordsDir) + "/nostop"));
}

TEST_F(Manager, StartsAgainAServiceThatReportedStoppedButHasNotEndedYet) {
  // It lingers 200 ms after its stopped status, well within the exit grace (500 ms here).
  Service lingering =
      Create("lingering", {"report:running", "wait-stop", "report:stopped:0", "sleep:200"});
  ASSERT_TRUE(lingering.Start());
  ASSERT_TRUE(StateIs(lingering, service::kStateRunning));
  const std::uint32_t first = Query(lingering).process_id;
  ASSERT_TRUE(lingering.Control(service::kControlStop));
  ASSERT_TRUE(StateIs(lingering, service::kStateStopped));
  ASSERT_TRUE(lingering.Start());
  ASSERT_TRUE(StateIs(lingering, service::kStateRunning));
  EXPECT_NE(Query(lingering).process_id, first);
  ASSERT_TRUE(lingering.Control(service::kControlStop));
  EXPECT_TRUE(StateIs(lingering, service::kStateStopped));
}

TEST_F(Manager, EndsAProgramThatReportsNothingWithinTheStartTime) {
  Service silent = Create("silent", {"sleep:60000"});
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(Code(silent.Start()), 1053U);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 3s) << "30 s, scaled by 0.1";
  EXPECT_TRUE(StateIs(silent, service::kStateStopped));
  EXPECT_EQ(Query(silent).win32_exit_code, 1053U);
  EXPECT_TRUE(Eventually([] { return Running(kFake) == 0; }));
}

TEST_F(Manager, EndsTheProcessGroupWhenTheWaitHintRunsOut) {
  Service slow =
      Create("slow", {"report:running", "wait-stop", "report:stop_pending:5000", "sleep:60000"});
  ASSERT_TRUE(slow.Start());
  ASSERT_TRUE(StateIs(slow, service::kStateRunning));
  ASSERT_TRUE(slow.Control(service::kControlStop));
  ASSERT_TRUE(StateIs(slow, service::kStateStopPending));
  EXPECT_TRUE(StateIs(slow, service::kStateStopped));
  EXPECT_EQ(Running(kFake), 0);
  EXPECT_NE(sandbox_->ManagerLog().find("slow ended by the manager"), std::string::npos);
}

class Restarts : public Manager {
 protected:
  // Delays of 100, 200 and 300 s and a reset after 1000 s, all a thousand times faster.
  void SetUp() override { Boot(0.001); }
  static service::FailureActions Actions(bool non_crash) {
    return {{100s, 200s, 300s}, 1000s, non_crash};
  }
  std::vector<std::string> Scheduled(const std::string& name) {
    std::vector<std::string> lines;
    std::istringstream in(sandbox_->ManagerLog());
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("svcmgr: " + name + " failed")) lines.push_back(line.substr(8));
    }
    return lines;
  }
};

TEST_F(Restarts, FollowTheScheduleAndTheCountResetsAfterQuietTime) {
  const std::string count = Sandbox::Scratch() + "/starts";
  // Crashes at its first four starts, then runs.
  Service flaky = Create("flaky", {"count:" + count, "exit-below:" + count + ":5:1",
                                   "report:running", "wait-stop", "report:stopped:0"});
  ASSERT_TRUE(flaky.SetFailureActions(Actions(false)));
  EXPECT_EQ(flaky.QueryFailureActions().value(), Actions(false));
  EXPECT_EQ(Code(flaky.Start()), 1067U);
  ASSERT_TRUE(StateIs(flaky, service::kStateRunning));
  EXPECT_EQ(Scheduled("flaky"),
            (std::vector<std::string>{"flaky failed (failure 1): restart after 1m40s",
                                      "flaky failed (failure 2): restart after 3m20s",
                                      "flaky failed (failure 3): restart after 5m0s",
                                      "flaky failed (failure 4): restart after 5m0s"}));

  // A day's quiet (1000 s here) later, a crash counts as the first again.
  std::this_thread::sleep_for(1200ms);
  ASSERT_EQ(::kill(static_cast<pid_t>(Query(flaky).process_id), SIGKILL), 0);
  EXPECT_TRUE(Eventually([&] { return Scheduled("flaky").size() == 5; }));
  EXPECT_EQ(Scheduled("flaky").back(), "flaky failed (failure 1): restart after 1m40s");
  EXPECT_TRUE(StateIs(flaky, service::kStateRunning));

  // A stop that was asked for is no failure.
  ASSERT_TRUE(flaky.Control(service::kControlStop));
  ASSERT_TRUE(StateIs(flaky, service::kStateStopped));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(Query(flaky).state, service::kStateStopped);
  EXPECT_EQ(Scheduled("flaky").size(), 5U);
}

TEST_F(Restarts, AStopWithAnErrorCodeCountsWhenConfigured) {
  const std::vector<std::string> steps = {"report:running", "sleep:20", "report:stopped:3",
                                          "exit:0"};
  Service counted = Create("counted", steps);
  ASSERT_TRUE(counted.SetFailureActions(Actions(true)));
  Service ignored = Create("ignored", steps);
  ASSERT_TRUE(ignored.SetFailureActions(Actions(false)));
  ASSERT_TRUE(counted.Start());
  ASSERT_TRUE(ignored.Start());
  EXPECT_TRUE(Eventually([&] { return !Scheduled("counted").empty(); }));
  EXPECT_TRUE(StateIs(ignored, service::kStateStopped));
  EXPECT_EQ(Query(ignored).win32_exit_code, 3U);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Scheduled("ignored").empty());
  EXPECT_EQ(Scheduled("counted").front(), "counted failed (failure 1): restart after 1m40s");
}

TEST_F(Manager, ARestartedManagerBringsAutomaticServicesUpAndKeepsOthersDown) {
  const std::vector<std::string> steps = {"report:running", "wait-stop", "report:stopped:0"};
  Service automatic = Create("auto", steps, service::kStartAutomatic);
  Create("demand", steps, service::kStartDemand);
  Create("off", steps, service::kStartDisabled);
  Service doomed = Create("doomed", steps, service::kStartAutomatic);
  ASSERT_TRUE(doomed.Start());
  ASSERT_TRUE(doomed.Delete());

  // Shutdown: every service gets its control and the manager ends after them.
  auto stopped = sandbox_->StopManager();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, 0);
  EXPECT_EQ(Running(kFake), 0);

  ASSERT_TRUE(sandbox_->StartManager());
  Connect();
  auto names = manager_->List();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"auto", "demand", "off"}));
  EXPECT_TRUE(StateIs(*manager_->Open("auto"), service::kStateRunning));
  EXPECT_EQ(Query(*manager_->Open("demand")).state, service::kStateStopped);
  EXPECT_EQ(Query(*manager_->Open("off")).state, service::kStateStopped);
  EXPECT_EQ(Running(kFake), 1);

  // Power loss, and the boot after it.
  sandbox_->KillAll();
  ASSERT_TRUE(sandbox_->StartManager());
  Connect();
  EXPECT_TRUE(StateIs(*manager_->Open("auto"), service::kStateRunning));
  EXPECT_EQ(manager_->Open("auto")->Config().value().display_name, "auto");
}

// The System V shared memory segments of the namespace.
int Segments() {
  std::istringstream table(Slurp("/proc/sysvipc/shm"));
  int n = -1;  // the header
  for (std::string line; std::getline(table, line);) ++n;
  return n;
}

TEST_F(Manager, APowerLossTakesTheSharedMemoryOfTheKilledProcesses) {
  // A process that holds a segment until its end, as an X client with XShm does.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const int id = ::shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
    if (id >= 0) (void)::shmat(id, nullptr, 0);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_GE(Segments(), 1);

  sandbox_->KillAll();
  EXPECT_EQ(Segments(), 0) << Slurp("/proc/sysvipc/shm");
}

TEST_F(Manager, TheCommandLineClientShowsAndChangesAService) {
  Service svc = Create("shown", {"report:running", "wait-stop", "report:stopped:0"});
  auto run = [](std::vector<std::string> args) {
    std::string command = SVCCTL_PROGRAM;
    for (const auto& a : args) command += " " + a;
    command += " 2>&1";
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    char buffer[512];
    while (pipe != nullptr && std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    const int status = pipe != nullptr ? ::pclose(pipe) : -1;
    return std::pair(WEXITSTATUS(status), out);
  };
  EXPECT_EQ(run({"start", "shown"}).first, 0);
  const auto query = run({"query", "shown"});
  EXPECT_EQ(query.first, 0);
  EXPECT_TRUE(query.second.starts_with("shown: ")) << query.second;
  EXPECT_EQ(run({"config", "shown", "start=disabled"}).first, 0);
  EXPECT_EQ(svc.Config().value().start_type, service::kStartDisabled);
  EXPECT_NE(run({"config", "shown"}).second.find("start: disabled\n"), std::string::npos);
  const auto missing = run({"query", "nothing"});
  EXPECT_EQ(missing.first, 1);
  EXPECT_NE(missing.second.find("(1060)"), std::string::npos) << missing.second;
  EXPECT_EQ(run({"frobnicate"}).first, 2);
}

}  // namespace
}  // namespace velmora::svcmgr

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
