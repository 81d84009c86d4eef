// The connector's service control against the real manager stand-in, in private namespaces,
// with the scriptable fake service and the real screen launcher as the services' programs.
#include "internal/service/control.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/launchproto/lines.h"
#include "internal/launchproto/protocol.h"
#include "internal/service/cmdline.h"
#include "internal/service/programs.h"
#include "internal/winpipe/pipe.h"
#include "standin/velmora-svcmgr/sandbox.h"

namespace velmora::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using svcmgr::testing::Sandbox;

const std::string kFake = "/opt/velmora-connect/fake.exe";
const Waits kShort{2000ms, 20ms};

// A deleted service goes once its process has ended (until then it is marked for deletion): the
// code of the first open that fails, 0 while it still opens after 5 s.
std::uint32_t CodeOnceGone(ServiceManager& manager, std::string_view name) {
  for (int i = 0; i < 500; ++i) {
    auto opened = manager.Open(name);
    if (!opened) return WinCode(opened.error());
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// Whether the service reports running within the limit: a test that waits for it fails, with
// the state seen, rather than hanging.
bool RunningWithin(const Service& service, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const auto status = service.Query();
    if (status && status->state == kStateRunning) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProgramOf, TakesTheQuotedProgramOrTheWholeLine) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("C:\Program Files\velmora-connect\velmora-connect.exe" run)",
       R"(C:\Program Files\velmora-connect\velmora-connect.exe)"},
      {R"("/opt/velmora-connect/versions/1.75.0/velmora-connect.exe" run)",
       "/opt/velmora-connect/versions/1.75.0/velmora-connect.exe"},
      {"/opt/velmora-connect/velmora-connect.exe run",
       "/opt/velmora-connect/velmora-connect.exe run"},
      {R"("/opt/a.exe")", "/opt/a.exe"},
      {"", ""},
  };
  for (const auto& [line, program] : cases) EXPECT_EQ(programOf(line), program) << line;
}

TEST(Words, ForStatesAndStartTypes) {
  const std::vector<std::tuple<std::uint32_t, std::string, std::string>> states = {
      {kStateStartPending, "activating", "start-pending"},
      {kStateStopPending, "deactivating", "stop-pending"},
      {kStateRunning, "active", "running"},
      {kStateContinuePending, "inactive", "paused"},
      {kStatePausePending, "inactive", "paused"},
      {kStatePaused, "inactive", "paused"},
      {kStateStopped, "inactive", "stopped"},
      {99, "inactive", "stopped"},
  };
  for (const auto& [state, active, sub] : states) {
    EXPECT_EQ(StateWords(state), std::pair(active, sub)) << state;
  }
  EXPECT_EQ(StartTypeWord(kStartAutomatic), "enabled");
  EXPECT_EQ(StartTypeWord(kStartDisabled), "disabled");
  EXPECT_EQ(StartTypeWord(kStartDemand), "manual");
  EXPECT_EQ(StartTypeWord(0), "manual");
  EXPECT_TRUE(base::Is(SetStartAtBoot(true).error(), ErrStartAtBootByInstaller));
  EXPECT_EQ(SetStartAtBoot(false).error().Message(),
            "starting with the computer is set by the installer on this system");
}

TEST(Spec, KnowsTwoServices) {
  const auto connect = spec(kConnectService);
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->config.display_name, "velmora connector");
  EXPECT_EQ(connect->config.start_type, kStartAutomatic);
  EXPECT_EQ(connect->config.account, "LocalSystem");
  EXPECT_EQ(spec(kLauncherService)->config.display_name, "velmora screen launcher");
  EXPECT_EQ(spec("velmora-other").error().Message(), "no service velmora-other");
}

class Control : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sandbox = Sandbox::Make({SVCMGR_PROGRAM, 0.1});
    if (!sandbox) GTEST_SKIP() << sandbox.error().Message();
    sandbox_ = std::move(*sandbox);
    fs::copy_file(FAKE_SERVICE, kFake);
    auto started = sandbox_->StartManager();
    ASSERT_TRUE(started) << started.error().Message();
    manager_.emplace(ServiceManager::Connect().value());
  }

  Service Create(const std::string& name, const std::vector<std::string>& steps,
                 const std::string& program = kFake) {
    ServiceConfig config;
    config.start_type = kStartDemand;
    std::vector<std::string> args{program};
    args.insert(args.end(), steps.begin(), steps.end());
    config.command_line = JoinArgs(args);
    auto created = manager_->Create(name, config);
    EXPECT_TRUE(created) << created.error().Message();
    return std::move(*created);
  }
  std::uint32_t State(const Service& s) { return s.Query().value().state; }

  std::unique_ptr<Sandbox> sandbox_;
  std::optional<ServiceManager> manager_;
};

const std::vector<std::string> kWellBehaved = {"report:running", "wait-stop",
                                               "report:stop_pending:1000", "report:stopped:0"};

TEST_F(Control, StopAndWaitMeetsEachStateOfAService) {
  Service stopped = Create("stopped", kWellBehaved);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(stopAndWait(stopped, kShort));
  EXPECT_LT(std::chrono::steady_clock::now() - before, kShort.timeout) << "returns at once";

  // Start pending: the stop goes only once it runs.
  Service late = Create("late", {"report:start_pending", "sleep:300", "report:running", "wait-stop",
                                 "report:stopped:0"});
  ASSERT_TRUE(late.Start());
  EXPECT_EQ(State(late), kStateStartPending);
  EXPECT_TRUE(stopAndWait(late, kShort));
  EXPECT_EQ(late.Query().value().win32_exit_code, 0U);

  // Start pending and ending by itself: no stop at all.
  Service quits = Create("quits", {"report:start_pending", "sleep:200", "report:stopped:0"});
  ASSERT_TRUE(quits.Start());
  EXPECT_TRUE(stopAndWait(quits, kShort));

  // A service that took a stop and went silent refuses the next with 1061; the wait runs out.
  Service deaf = Create("deaf", {"report:running", "wait-stop", "sleep:60000"});
  ASSERT_TRUE(deaf.Start());
  ASSERT_TRUE(late.Query());
  while (State(deaf) != kStateRunning) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(deaf.Control(kControlStop));
  EXPECT_EQ(WinCode(deaf.Control(kControlStop).error()), kErrorServiceCannotAcceptCtrl);
  const auto waited = stopAndWait(deaf, {500ms, 20ms});
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().Message(), "the service did not stop within 500ms");
}

TEST_F(Control, StartAndWaitReportsHowTheStartEnded) {
  Service good = Create("good", kWellBehaved);
  EXPECT_TRUE(startAndWait(good, kShort));
  EXPECT_TRUE(startAndWait(good, kShort)) << "running already";

  Service gives_up = Create("gives-up", {"report:start_pending", "sleep:50", "report:stopped:7"});
  const auto failed = startAndWait(gives_up, kShort);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "the service stopped at its start (exit code 7)");

  Service slow = Create("slow", {"report:start_pending", "sleep:60000"});
  const auto timed_out = startAndWait(slow, {300ms, 20ms});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().Message(), "the service did not start within 300ms");

  Service silent = Create("silent", {"sleep:60000"});
  EXPECT_EQ(WinCode(startAndWait(silent, kShort).error()), kErrorServiceRequestTimeout);
}

TEST_F(Control, PropsAndStatusDescribeTheConnectorService) {
  auto absent = Props();
  EXPECT_FALSE(absent.installed);
  EXPECT_FALSE(absent.error);
  std::ostringstream none;
  EXPECT_TRUE(Status(none));
  EXPECT_EQ(none.str(), "installed: no\n  program: " + ProgramPath() +
                            " (missing)\nservice: not installed (run the installer)\n");

  // Registered with this very program: no "Program"; started; then disabled.
  WinMgr manager(kShort);
  ASSERT_TRUE(manager.Register(kConnectService, ProgramPath()));
  auto props = Props();
  EXPECT_TRUE(props.installed);
  EXPECT_EQ(props.properties, (std::map<std::string, std::string>{{"ActiveState", "inactive"},
                                                                  {"SubState", "stopped"},
                                                                  {"UnitFileState", "enabled"}}));
  std::ostringstream missing;
  EXPECT_TRUE(Status(missing));
  EXPECT_EQ(missing.str(),
            "installed: no\n  program: " + ProgramPath() +
                " (missing)\nservice: inactive (stopped), starts at boot: enabled\n");
  std::ofstream(ProgramPath()) << "x";
  std::ostringstream lines;
  EXPECT_TRUE(Status(lines));
  fs::remove(ProgramPath());
  EXPECT_EQ(lines.str(), "installed: yes\n  program: " + ProgramPath() +
                             " (present)\nservice: inactive (stopped), starts at boot: enabled\n");

  // The connector's service pointed at another program, running, on demand.
  auto service = manager_->Open(kConnectService).value();
  ServiceConfig config = service.Config().value();
  config.command_line = "\"" + kFake + "\" report:running wait-stop report:stopped:0";
  config.start_type = kStartDemand;
  ASSERT_TRUE(service.ChangeConfig(config));
  ASSERT_TRUE(startAndWait(service, kShort));
  EXPECT_EQ(Props().properties, (std::map<std::string, std::string>{{"ActiveState", "active"},
                                                                    {"SubState", "running"},
                                                                    {"UnitFileState", "manual"},
                                                                    {"Program", "other"}}));
  ASSERT_TRUE(disable(service));
  EXPECT_EQ(Props().properties.at("UnitFileState"), "disabled");

  // A manager that does not answer.
  ASSERT_TRUE(sandbox_->StopManager());
  auto unreachable = Props();
  EXPECT_FALSE(unreachable.installed);
  EXPECT_TRUE(unreachable.error);
  std::ostringstream partial;
  auto failed = Status(partial);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("service manager: "))
      << failed.error().Message();
  EXPECT_EQ(partial.str(), "installed: no\n  program: " + ProgramPath() + " (missing)\n");
}

TEST_F(Control, RegisterWritesTheQuotedProgramTheSettingsAndThePrivileges) {
  const std::string program = "/opt/velmora-connect/versions/1.75.0/velmora-screen-launcher.exe";
  WinMgr manager(kShort);
  ASSERT_TRUE(manager.Register(kLauncherService, program));
  auto service = manager_->Open(kLauncherService).value();
  const ServiceConfig config = service.Config().value();
  EXPECT_EQ(config.command_line, "\"" + program + "\" run");
  EXPECT_EQ(config.start_type, kStartAutomatic);
  EXPECT_EQ(config.description,
            "Starts velmora's screen helper on this computer's screen (also the lock screen) when "
            "the velmora connector asks. Holds only the rights needed for that.");
  EXPECT_EQ(service.RequiredPrivileges().value(),
            (std::vector<std::string>{"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege",
                                      "SeIncreaseQuotaPrivilege", "SeChangeNotifyPrivilege"}));
  EXPECT_EQ(service.QueryFailureActions().value(), (FailureActions{{5s, 10s, 30s}, 86400s, true}));
  auto info = manager.Info(kLauncherService);
  ASSERT_TRUE(info);
  EXPECT_FALSE(info->running);
  EXPECT_EQ(info->program, program);

  // Registered again over a quoted other program with blanks: pointed at the new one.
  Create("other", {"run"}, "/opt/velmora-connect/old version/velmora-connect.exe");
  EXPECT_EQ(manager.Info("other").value().program,
            "/opt/velmora-connect/old version/velmora-connect.exe");
  EXPECT_EQ(manager.Register("other", program).error().Message(), "no service other");
  ASSERT_TRUE(manager.Register(kLauncherService, "/opt/velmora-connect/b.exe"));
  EXPECT_EQ(manager.Info(kLauncherService).value().program, "/opt/velmora-connect/b.exe");
  EXPECT_EQ(manager.Info("nothing").error().Message().substr(0, 13), "open nothing:");
}

TEST_F(Control, AFailedHookLeavesNoNewServiceAndAnOldOneDisabled) {
  const auto failing = [](Service&) -> base::Result<void> {
    return base::Fail(MarkSecurity(base::Error("limit the service's privileges: refused")));
  };
  auto fresh =
      registerService(*manager_, "fresh", kFake, {"run"}, failing, ServiceConfig{}, kShort);
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(IsSecurityFailure(fresh.error()));
  EXPECT_EQ(WinCode(manager_->Open("fresh").error()), kErrorServiceDoesNotExist);

  Service old = Create("old", kWellBehaved);
  ASSERT_TRUE(startAndWait(old, kShort));
  auto again =
      registerService(*manager_, "old", kFake, kWellBehaved, failing, ServiceConfig{}, kShort);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "limit the service's privileges: refused");
  EXPECT_EQ(State(old), kStateStopped);
  EXPECT_EQ(old.Config().value().start_type, kStartDisabled);
  EXPECT_EQ(WinCode(old.Start().error()), kErrorServiceDisabled);
}

TEST_F(Control, UninstallStopAndSnapshotTellAMissingServiceFromAFailure) {
  EXPECT_EQ(Snapshot({std::string(kConnectService), std::string(kLauncherService)}).value(),
            std::set<std::string>{});
  EXPECT_TRUE(StopIfInstalled(kShort));
  EXPECT_EQ(Start(kShort).error().Message(),
            "the service is not installed (run the installer again, or: velmora-connect install "
            "as administrator)");
  std::ostringstream out;
  EXPECT_TRUE(Uninstall(out, kShort));
  EXPECT_TRUE(UninstallLauncher(out, kShort));
  EXPECT_EQ(out.str(), "service: not installed\n");

  Service connect = Create(std::string(kConnectService), kWellBehaved);
  EXPECT_EQ(Snapshot({std::string(kConnectService), std::string(kLauncherService)}).value(),
            std::set<std::string>{std::string(kConnectService)});
  ASSERT_TRUE(Start(kShort));
  ASSERT_TRUE(RunningWithin(connect, 10s)) << "state " << State(connect);
  const std::uint32_t first = connect.Query().value().process_id;
  ASSERT_TRUE(Start(kShort)) << "a restart";
  ASSERT_TRUE(RunningWithin(connect, 10s)) << "state " << State(connect);
  EXPECT_NE(connect.Query().value().process_id, first);
  EXPECT_TRUE(StopIfInstalled(kShort));
  EXPECT_EQ(State(connect), kStateStopped);
  ASSERT_TRUE(Start(kShort));
  std::ostringstream removed;
  EXPECT_TRUE(Uninstall(removed, kShort));
  EXPECT_EQ(removed.str(), "service: removed\n");
  EXPECT_EQ(CodeOnceGone(*manager_, kConnectService), kErrorServiceDoesNotExist);

  // Any other failure is a failure, not "not installed".
  ASSERT_TRUE(sandbox_->StopManager());
  EXPECT_FALSE(StopIfInstalled(kShort));
  EXPECT_FALSE(Uninstall(removed, kShort));
  EXPECT_TRUE(Snapshot({"x"}).error().Message().starts_with("service manager: "));
  EXPECT_FALSE(LauncherRunning().running);
}

TEST_F(Control, WithoutAdministratorRightsNothingIsTouched) {
  Create(std::string(kConnectService), kWellBehaved);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(10);
    }
    std::ostringstream out;
    const auto service = Uninstall(out, kShort);
    const auto launcher = UninstallLauncher(out, kShort);
    const auto props = Props();
    int failed = 0;
    if (service || !base::Is(service.error(), ErrNotElevated)) failed |= 1;
    if (launcher || !base::Is(launcher.error(), ErrNotElevated)) failed |= 2;
    if (!out.str().empty()) failed |= 4;
    if (props.installed || !props.error || WinCode(*props.error) != kErrorAccessDenied) failed |= 8;
    if (LauncherRunning().running) failed |= 16;
    ::_exit(failed);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(manager_->Open(kConnectService)) << "still there";
}

TEST_F(Control, TheLauncherRunsUnderTheManagerWithTheIdentityTheConnectorChecks) {
  const std::string dir = "/opt/velmora-connect/versions/1.75.0";
  fs::create_directories(dir);
  const std::string launcher = dir + "/" + std::string(kLauncherProgram);
  fs::copy_file(LAUNCHER_PROGRAM, launcher);
  // The connector's identity: its service's system group comes with its service.
  Create(std::string(kConnectService), kWellBehaved);
  const group* connector = ::getgrnam(std::string(kConnectService).c_str());
  ASSERT_NE(connector, nullptr);
  const gid_t connector_gid = connector->gr_gid;

  WinMgr manager(kShort);
  ASSERT_TRUE(manager.Register(kLauncherService, launcher));
  ASSERT_TRUE(manager.Start(kLauncherService));
  const LauncherState state = LauncherRunning();
  ASSERT_TRUE(state.running);
  EXPECT_EQ(manager.Info(kLauncherService).value().program, launcher);

  // The connector's check of the pipe's server, then a request it answers.
  ASSERT_EQ(::setgroups(1, &connector_gid), 0);
  auto conn = winpipe::Dial(launchproto::kLauncherPipe, std::chrono::steady_clock::now() + 10s);
  ASSERT_EQ(::setgroups(0, nullptr), 0);
  ASSERT_TRUE(conn) << conn.error().Message();
  const auto server = winpipe::PeerIdentity(*conn);
  ASSERT_TRUE(server);
  EXPECT_EQ(server->User, launchproto::kLocalSystem);
  EXPECT_TRUE(server->Has(launchproto::ServiceSID(launchproto::kLauncherService)));
  EXPECT_EQ(conn->PeerPID().value(), state.pid);
  const std::string request =
      launchproto::Encode(
          launchproto::Request{.op = "start",
                               .pipe = R"(\\.\pipe\velmora-helper-abcdefghijklmnopqrstuv)",
                               .desktop = "default"})
          .value();
  ASSERT_TRUE(conn->Write(
      std::span(reinterpret_cast<const std::uint8_t*>(request.data()), request.size())));
  conn->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  std::string line;
  std::uint8_t byte = 0;
  while (conn->Read(std::span(&byte, 1)) && byte != '\n') line += static_cast<char>(byte);
  EXPECT_TRUE(launchproto::ParseEvent(line)) << "an event, so the launcher admitted us: " << line;

  // The same program by hand is refused.
  std::string out;
  FILE* pipe = ::popen((launcher + " run 2>&1").c_str(), "r");
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  EXPECT_EQ(WEXITSTATUS(::pclose(pipe)), 2);
  EXPECT_EQ(out,
            "velmora-screen-launcher runs only as the Windows service velmora-screen-launcher "
            "(velmora-connect install registers it)\n");

  ASSERT_TRUE(manager.Stop(kLauncherService));
  EXPECT_FALSE(LauncherRunning().running);
  ASSERT_TRUE(manager.Remove(kLauncherService));
  EXPECT_EQ(CodeOnceGone(*manager_, kLauncherService), kErrorServiceDoesNotExist);
  EXPECT_TRUE(manager.Remove(kLauncherService)) << "a missing service is no error";
  EXPECT_TRUE(manager.Disable(kLauncherService));
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every test process is the first of its namespace, so the pid names nothing apart.
    std::string pattern = (fs::temp_directory_path() / "velmora-control-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    fs::permissions(dir_, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const std::string& name, fs::perms mode = fs::perms(0755)) {
    std::ofstream(dir_ / name) << "x";
    fs::permissions(dir_ / name, mode);
  }
  fs::path dir_;
};

TEST_F(Files, LauncherPresentWantsTwoRegularFiles) {
  EXPECT_FALSE(launcherPresent(dir_));
  Put(std::string(kLauncherProgram));
  EXPECT_FALSE(launcherPresent(dir_));
  fs::create_directory(dir_ / kHelperProgram);
  EXPECT_FALSE(launcherPresent(dir_)) << "the helper is a folder";
  fs::remove(dir_ / kHelperProgram);
  Put("real-helper");
  fs::create_symlink(dir_ / "real-helper", dir_ / kHelperProgram);
  EXPECT_TRUE(launcherPresent(dir_)) << "links are followed";
  EXPECT_FALSE(LauncherInstalled()) << "not beside the test program";
}

TEST_F(Files, CheckNotWritableRefusesWhatOthersCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: the files must belong to the system";
  Put("safe", fs::perms(0755));
  EXPECT_TRUE(checkNotWritable(dir_ / "safe"));
  Put("open", fs::perms(0777));
  const auto refused = checkNotWritable(dir_ / "open");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsSecurityFailure(refused.error()));
  EXPECT_TRUE(refused.error().Message().starts_with((dir_ / "open").string() + ": "));
  EXPECT_TRUE(refused.error().Message().ends_with(
      ". The service would run a program others can change; delete /opt/velmora-connect as an "
      "administrator, then install again"))
      << refused.error().Message();
  const auto missing = checkNotWritable(dir_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsSecurityFailure(missing.error()));
  EXPECT_TRUE(missing.error().Message().starts_with("read the access list of "));
}

TEST(Paths, InstallDirAndProgramPath) {
  EXPECT_EQ(InstallDir(), "/opt/velmora-connect");
  EXPECT_EQ(ProgramPath(), programDir() + "/velmora-connect.exe");
  EXPECT_EQ(programDir(), fs::read_symlink("/proc/self/exe").parent_path().string());
  EXPECT_EQ(Elevated(), ::geteuid() == 0);
}

}  // namespace
}  // namespace velmora::service

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
