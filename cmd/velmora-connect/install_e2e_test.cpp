// install and uninstall as an administrator meets them: the real programs, laid out by the
// package step in version folders, run against the service manager, the installer and the
// screen server's service in private namespaces, with x11vnc on a private Xvfb as the console.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cmd/velmora-connect/install.h"
#include "cmd/velmora-connect/install_testkit.h"
#include "internal/base/fd_posix.h"
#include "internal/service/manager.h"
#include "internal/service/programs.h"
#include "internal/store/address.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"
#include "internal/svcswitch/journal.h"
#include "internal/tightvnc/settings.h"
#include "internal/tightvnc/setup.h"
#include "internal/winreg/registry.h"
#include "standin/velmora-svcmgr/sandbox.h"

namespace velmora::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using svcmgr::testing::Sandbox;
using namespace testing;

const std::string kDeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kOtherServer = "https://127.0.0.2:1";

const testing::Programs kPrograms = {.package_script = PACKAGE_SCRIPT,
                                     .build_dir = BUILD_DIR,
                                     .msiexec = MSIEXEC_PROGRAM,
                                     .vncserver = VNCSERVER_PROGRAM};

// What a refusal must leave as it was: the services, the install folder (but for the lock file,
// which any look at the journal may create) and the state folder.
struct Computer {
  Services services;
  std::vector<std::string> files;
  friend bool operator==(const Computer&, const Computer&) = default;
};

Computer ComputerNow() {
  Computer c{ServicesNow(), {}};
  for (const std::string& dir : {kRoot, kState}) {
    if (!fs::exists(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.path().filename() != kLockName) c.files.push_back(entry.path().string());
    }
  }
  std::ranges::sort(c.files);
  return c;
}

// A listening socket on the screen port.
base::Fd Listen(std::uint16_t port, in_addr_t address) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(address);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd.Get(), 4) != 0) {
    return base::Fd();
  }
  return fd;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!svcmgr::testing::InPrivateNamespaces()) {
      GTEST_SKIP() << "needs root for the private namespaces the programs run in";
    }
    auto sandbox = Sandbox::Make({.program = SVCMGR_PROGRAM});
    ASSERT_TRUE(sandbox) << sandbox.error().Message();
    sandbox_ = std::move(*sandbox);
    ASSERT_TRUE(PrivateTmp());
    tmp_ = true;
    ASSERT_NO_FATAL_FAILURE(PrivateVarLib());
    ASSERT_TRUE(sandbox_->StartManager()) << sandbox_->ManagerLog();
    auto console = testing::StartConsole();
    ASSERT_TRUE(console) << console.error().Message();
    xvfb_ = *console;
    ASSERT_TRUE(testing::PlaceInstaller(kPrograms));
    layout_.Dir = kState;
  }

  void TearDown() override {
    sandbox_.reset();
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGKILL);
      ::waitpid(xvfb_, nullptr, 0);
    }
    if (var_lib_) PrivateVarLibEnd();
    if (tmp_) PrivateTmpEnd();
  }

  void PrivateVarLib() {
    const auto made = testing::PrivateVarLib();
    if (!made && base::Is(made.error(), ErrNoOverlay)) GTEST_SKIP() << made.error().Message();
    ASSERT_TRUE(made) << made.error().Message();
    var_lib_ = true;
  }

  static void Package(std::string_view version, bool screen = true) {
    ASSERT_EQ(testing::Package(kPrograms, version, screen), "");
  }
  static std::string ServerPackage(std::string_view extra = "") {
    return testing::ServerPackage(kPrograms, extra);
  }

  Ran Run(std::string_view version, std::vector<std::string> args) {
    args.insert(args.begin(), Program(version, service::kConnectProgram));
    return RunProgram(args);
  }

  // A first install of version A on a computer that is not linked.
  void FirstInstall(std::string_view extra = "") {
    ASSERT_NO_FATAL_FAILURE(Package("A"));
    const Ran ran = Run(
        "A", {"install", "--tightvnc-msi", ServerPackage(extra), "--server", std::string(kServer)});
    ASSERT_EQ(ran.code, 0) << Show(ran) << sandbox_->ManagerLog();
  }

  void Link() {
    store::Config config;
    config.Server = std::string(kServer);
    config.Target = "127.0.0.1:5900";
    config.DeviceID = kDeviceID;
    ASSERT_TRUE(store::SaveConfig(layout_, config));
    ASSERT_TRUE(store::CreateKey(layout_));
  }

  std::unique_ptr<Sandbox> sandbox_;
  bool tmp_ = false;  // a private /tmp is mounted
  store::Layout layout_;
  pid_t xvfb_ = -1;
  bool var_lib_ = false;
};

TEST_F(Install, AFirstInstallOnAnUnlinkedComputerThenAnUpdateOfALinkedOne) {
  ASSERT_NO_FATAL_FAILURE(Package("A"));
  Ran ran =
      Run("A", {"install", "--tightvnc-msi", ServerPackage(), "--server", std::string(kServer)});
  ASSERT_EQ(ran.code, 0) << Show(ran) << sandbox_->ManagerLog();
  EXPECT_EQ(ran.out,
            "Installing the screen server (TightVNC) ...\n"
            "The screen server answers on 127.0.0.1:5900 only, with its own random password.\n"
            "Server: https://127.0.0.1:1\n"
            "Next: get a code in the panel (Add my computer), then use the Start menu entry "
            "\"velmora: link this computer\".\n");
  EXPECT_EQ(ran.err, "");
  Services expected = {
      {"velmora-connect", {false, Program("A", service::kConnectProgram), false}},
      {"velmora-screen-launcher", {true, Program("A", service::kLauncherProgram), false}},
      {"tvnserver", {true, std::string(VNCSERVER_PROGRAM) + " -service", false}},
  };
  EXPECT_EQ(ServicesNow(), expected) << Show(ServicesNow());
  EXPECT_FALSE(fs::exists(kJournal));
  EXPECT_TRUE(tightvnc::Inspect().connectors);
  const auto password = store::LoadScreenPassword(layout_);
  ASSERT_TRUE(password);
  EXPECT_TRUE(tightvnc::CheckKey(password->View()).empty());

  // Linked meanwhile; the update keeps the server and starts the connector.
  ASSERT_NO_FATAL_FAILURE(Link());
  ASSERT_NO_FATAL_FAILURE(Package("B"));
  ran = Run("B", {"install", "--server", std::string(kOtherServer)});
  ASSERT_EQ(ran.code, 0) << Show(ran) << sandbox_->ManagerLog();
  EXPECT_EQ(ran.out,
            "The server stays https://127.0.0.1:1: an update does not change it. To change it, "
            "use: velmora-connect server\n"
            "The screen server answers on 127.0.0.1:5900 only, with its own random password.\n"
            "Server: https://127.0.0.1:1\n");
  EXPECT_EQ(ran.err, "");
  expected["velmora-connect"] = {true, Program("B", service::kConnectProgram), false};
  expected["velmora-screen-launcher"] = {true, Program("B", service::kLauncherProgram), false};
  EXPECT_EQ(ServicesNow(), expected) << Show(ServicesNow());
  EXPECT_FALSE(fs::exists(kJournal));
  // The screen password stays; the previous version's folder is kept beside the new one.
  EXPECT_EQ(store::LoadScreenPassword(layout_)->View(), password->View());
  EXPECT_TRUE(fs::exists(Version("A")));
  EXPECT_TRUE(fs::exists(Version("B")));
}

TEST_F(Install, APackageWithoutTheScreenHelperRemovesTheLaunchersService) {
  ASSERT_NO_FATAL_FAILURE(FirstInstall());
  ASSERT_NO_FATAL_FAILURE(Package("B", false));
  const Ran ran = Run("B", {"install"});
  ASSERT_EQ(ran.code, 0) << Show(ran) << sandbox_->ManagerLog();
  const Services now = ServicesNow();
  EXPECT_FALSE(now.contains("velmora-screen-launcher")) << Show(now);
  ASSERT_TRUE(now.contains("velmora-connect")) << Show(now);
  EXPECT_EQ(now.at("velmora-connect").program, Program("B", service::kConnectProgram));
  EXPECT_TRUE(now.at("tvnserver").running);
}

TEST_F(Install, RefusalsChangeNothing) {
  ASSERT_NO_FATAL_FAILURE(Package("A"));
  const std::string foreign =
      "error: TightVNC is already installed on this computer and was not installed by velmora. "
      "The connector brings its own and will not change yours. Uninstall TightVNC (Settings, "
      "Apps), then run the installer again.\n";
  std::optional<updateLock> held;
  base::Fd listener;
  const struct {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {"a foreign server's service",
       [] {
         auto manager = service::ServiceManager::Connect();
         service::ServiceConfig config;
         config.command_line = std::string(VNCSERVER_PROGRAM) + " -service";
         config.start_type = service::kStartDemand;
         ASSERT_TRUE(manager && manager->Create(tightvnc::kServiceName, config));
       },
       {"install"},
       1,
       foreign},
      {"a foreign server's settings",
       [] {
         auto key =
             winreg::Registry::Machine().Create(tightvnc::kSettingsKey, winreg::Access::kWrite);
         ASSERT_TRUE(key && key->Set(winreg::Value::DWord("RfbPort", 5900)));
       },
       {"install"},
       1,
       foreign},
      {"a foreign server's package",
       [] { ASSERT_TRUE(tightvnc::InstallMSI(ServerPackage())); },
       {"install"},
       1,
       foreign},
      {"another program on the screen port",
       [&] {
         listener = Listen(5900, INADDR_LOOPBACK);
         ASSERT_GE(listener.Get(), 0);
       },
       {"install"},
       1,
       "error: another program already listens on port 5900 (the screen port). Stop or "
       "uninstall it (another VNC server?), then run the installer again.\n"},
      {"another install running",
       [&] {
         auto lock = updateLock::acquire(kRoot + "/" + std::string(kLockName));
         ASSERT_TRUE(lock);
         held.emplace(std::move(*lock));
       },
       {"install", "--server", std::string(kServer)},
       1,
       "error: another update of velmora is running\n"},
      {"no server at all",
       [] {},
       {"install"},
       2,
       "error: this build has no default server. Give one: --server https://your.server\n"},
      {"a malformed server", [] {}, {"install", "--server", "ftp://x"}, 2, ""},
      {"an argument", [] {}, {"install", "extra"}, 2, std::string(installUsage())},
      {"an unknown option", [] {}, {"install", "--nope"}, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(c.arrange());
    const Computer before = ComputerNow();
    const Ran ran = Run("A", c.args);
    EXPECT_EQ(ran.code, c.code) << Show(ran);
    EXPECT_EQ(ran.out, "");
    if (!c.err.empty()) {
      EXPECT_EQ(ran.err, c.err);
    } else {
      EXPECT_TRUE(ran.err.starts_with("error: ") || ran.err.ends_with(installUsage())) << ran.err;
    }
    const Computer after = ComputerNow();
    // Only the state folder may have been made, empty, by the steps that come after it.
    Computer without_state = after;
    std::erase_if(without_state.files, [](const std::string& f) { return f.starts_with(kState); });
    EXPECT_EQ(without_state, before) << Show(after.services);
    // Put back for the next case.
    held.reset();
    listener = base::Fd();
    if (auto manager = service::ServiceManager::Connect()) {
      if (auto svc = manager->Open(tightvnc::kServiceName)) (void)svc->Delete();
    }
    (void)tightvnc::UninstallMSI();
    (void)winreg::Registry::Machine().DeleteKey(tightvnc::kSettingsKey);
    fs::remove_all(kState);
  }
}

TEST_F(Install, AScreenServerOpenToTheNetworkLeavesBothServicesDisabled) {
  ASSERT_NO_FATAL_FAILURE(Package("A"));
  const Ran ran = Run("A", {"install", "--tightvnc-msi", ServerPackage("fault=exposed\n"),
                            "--server", std::string(kServer)});
  EXPECT_EQ(ran.code, 2) << Show(ran);
  EXPECT_EQ(ran.err,
            "error: a security check failed: the screen port is open to the network; this must "
            "not happen. Uninstall the connector and report it. The connector and the screen "
            "launcher are stopped and disabled, and are not started. Fix the cause, then install "
            "again. If a service could not be disabled (above), disable it by hand (sc.exe "
            "config <name> start= disabled) and do not start it.\n");
  // Nothing undone: both services stay registered, stopped and disabled, with no journal that a
  // recovery could start them from.
  const Services now = ServicesNow();
  ASSERT_TRUE(now.contains("velmora-connect") && now.contains("velmora-screen-launcher"))
      << Show(now);
  for (const std::string name : {"velmora-connect", "velmora-screen-launcher"}) {
    EXPECT_FALSE(now.at(name).running) << name;
    EXPECT_TRUE(now.at(name).disabled) << name;
  }
  EXPECT_FALSE(fs::exists(kJournal));
  std::ostringstream recovered;
  EXPECT_TRUE(Recover(recovered, realUpdateSystem()));
  EXPECT_EQ(recovered.str(), "");
  EXPECT_EQ(ServicesNow(), now);
}

TEST_F(Install, ASilentScreenServerIsUndoneAfterTheWait) {
  ASSERT_NO_FATAL_FAILURE(FirstInstall());
  const Services before = ServicesNow();
  ASSERT_NO_FATAL_FAILURE(Package("B"));
  // A new server package that takes the port and never answers, installed over the old.
  ASSERT_TRUE(tightvnc::InstallMSI(ServerPackage("fault=silent\n")));
  ASSERT_TRUE(tightvnc::Restart());

  // The install itself, in this process, with a wait of a second rather than thirty.
  installSystem sys = realInstallSystem();
  sys.update = realUpdateSystem({.timeout = 20s, .poll = 20ms});
  sys.update.programDir = Version("B");
  sys.screenWait = 1s;
  sys.probePause = 100ms;
  std::ostringstream out;
  std::ostringstream err;
  app a;
  a.out = &out;
  a.errOut = &err;
  a.layout = layout_;
  a.isRoot = true;
  a.stopService = [] { return service::StopIfInstalled(); };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(install({}, a, sys), 2) << out.str() << err.str();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
  EXPECT_EQ(err.str(),
            "error: the screen server does not answer on 127.0.0.1:5900. Run: velmora-connect "
            "diagnose (as administrator). The update was undone: the previous version runs "
            "again.\n");
  Services now = ServicesNow();
  EXPECT_EQ(now.at("velmora-connect"), before.at("velmora-connect")) << Show(now);
  EXPECT_EQ(now.at("velmora-screen-launcher"), before.at("velmora-screen-launcher")) << Show(now);
  EXPECT_FALSE(fs::exists(kJournal));
}

TEST_F(Install, AnUnexpectedFaultIsUndoneAndEndsWithTwo) {
  ASSERT_NO_FATAL_FAILURE(FirstInstall());
  const Services before = ServicesNow();
  ASSERT_NO_FATAL_FAILURE(Package("B"));
  installSystem sys = realInstallSystem();
  sys.update = realUpdateSystem({.timeout = 20s, .poll = 20ms});
  sys.update.programDir = Version("B");
  // The ports are listed only once the screen server answers, after the cut.
  sys.listeners = [](std::uint16_t) -> base::Result<std::vector<screen::Listener>> {
    throw std::runtime_error("the listener table went away");
  };
  std::ostringstream out;
  std::ostringstream err;
  app a;
  a.out = &out;
  a.errOut = &err;
  a.layout = layout_;
  a.isRoot = true;
  a.stopService = [] { return service::StopIfInstalled(); };
  EXPECT_EQ(install({}, a, sys), 2) << out.str() << err.str();
  EXPECT_EQ(err.str(),
            "error: the install stopped unexpectedly: the listener table went away. The update "
            "was undone: the previous version runs again.\n");
  const Services now = ServicesNow();
  EXPECT_EQ(now.at("velmora-connect"), before.at("velmora-connect")) << Show(now);
  EXPECT_EQ(now.at("velmora-screen-launcher"), before.at("velmora-screen-launcher")) << Show(now);
  EXPECT_FALSE(fs::exists(kJournal));
  // The lock went with the run.
  EXPECT_TRUE(updateLock::acquire(kRoot + "/" + std::string(kLockName)));
}

TEST_F(Install, AJournalThatCannotBeRemovedAtCommitIsUndone) {
  ASSERT_EQ(::access("/usr/bin/strace", X_OK), 0)
        << "needs strace for its fault injection (scripts/bootstrap installs it)";
  ASSERT_NO_FATAL_FAILURE(Package("A"));
  // The first removal of the journal, which is the commit's, fails.
  const Ran ran = RunProgram(
      {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-P", kJournal, "-e", "trace=unlink,unlinkat",
       "-e", "inject=unlink,unlinkat:error=EACCES:when=1", Program("A", service::kConnectProgram),
       "install", "--tightvnc-msi", ServerPackage(), "--server", std::string(kServer)},
      true);
  EXPECT_EQ(ran.code, 2) << Show(ran);
  EXPECT_TRUE(
      ran.err.starts_with("error: the update could not be made final: the update journal "
                          "could not be removed: "))
      << ran.err;
  EXPECT_TRUE(ran.err.ends_with(
      ". The update was undone: the previous version runs again. The server setting stays "
      "https://127.0.0.1:1 (this computer has no key, so nothing is lost).\n"))
      << ran.err;
  // A first install undone leaves neither of the two services; the screen server stays.
  const Services now = ServicesNow();
  EXPECT_FALSE(now.contains("velmora-connect")) << Show(now);
  EXPECT_FALSE(now.contains("velmora-screen-launcher")) << Show(now);
  EXPECT_TRUE(now.contains("tvnserver")) << Show(now);
  EXPECT_FALSE(fs::exists(kJournal));
}

// The uninstall matrix: each case from an install with one thing taken away.
const std::string kRemovedState =
    "removed: /var/lib/velmora-connect (the key, the screen password, the settings and the "
    "logs)\n";
const std::string kRemovedServer = "screen server: removed (TightVNC and its settings)\n";

void RemoveService(std::string_view name) {
  auto manager = service::ServiceManager::Connect();
  ASSERT_TRUE(manager);
  auto svc = manager->Open(name);
  ASSERT_TRUE(svc);
  ASSERT_TRUE(service::stopAndWait(*svc));
  ASSERT_TRUE(svc->Delete());
}

struct UninstallCase {
  std::string name;
  bool installed;  // installed first
  std::function<void()> arrange;
  std::string out;
};

const std::vector<UninstallCase>& UninstallCases() {
  static const std::vector<UninstallCase> cases = {
      {"Everything", true, [] {},
       "screen launcher: removed\nservice: removed\n" + kRemovedServer + kRemovedState},
      {"NoLauncher", true, [] { RemoveService(service::kLauncherService); },
       "service: removed\n" + kRemovedServer + kRemovedState},
      {"NoConnectorService", true, [] { RemoveService(service::kConnectService); },
       "screen launcher: removed\nservice: not installed\n" + kRemovedServer + kRemovedState},
      {"NoStateFolder", true, [] { fs::remove_all(kState); },
       "screen launcher: removed\nservice: removed\n" + kRemovedServer + kRemovedState},
      // A journal an interrupted update left goes with the services, so that no recovery
      // brings back what was removed.
      {"AnUpdatesJournal", true,
       [] {
         std::ofstream(kJournal) << svcswitch::Marshal(
             {.Phase = "stop",
              .Services = {{.Name = "velmora-connect",
                            .Existed = true,
                            .Running = true,
                            .Program = Program("v0", service::kConnectProgram)}}});
       },
       "screen launcher: removed\nservice: removed\n" + kRemovedServer + kRemovedState},
      {"AForeignScreenServer", false,
       [] { ASSERT_TRUE(tightvnc::InstallMSI(testing::ServerPackage(kPrograms))); },
       "service: not installed\n" + kRemovedState},
  };
  return cases;
}

class Uninstall : public Install, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Uninstall, RemovesWhatIsThereAndLeavesAForeignServerAlone) {
  const UninstallCase& c = UninstallCases().at(GetParam());
  ASSERT_NO_FATAL_FAILURE(Package("A"));
  if (c.installed) {
    const Ran ran =
        Run("A", {"install", "--tightvnc-msi", ServerPackage(), "--server", std::string(kServer)});
    ASSERT_EQ(ran.code, 0) << Show(ran) << sandbox_->ManagerLog();
  }
  ASSERT_NO_FATAL_FAILURE(c.arrange());
  const bool foreign = !c.installed;
  Ran ran = Run("A", {"uninstall"});
  EXPECT_EQ(ran.code, 0) << Show(ran);
  EXPECT_EQ(ran.out, c.out);
  EXPECT_EQ(ran.err, "");
  const Services now = ServicesNow();
  EXPECT_FALSE(now.contains("velmora-connect")) << Show(now);
  EXPECT_FALSE(now.contains("velmora-screen-launcher")) << Show(now);
  EXPECT_EQ(now.contains("tvnserver"), foreign) << Show(now);
  EXPECT_EQ(tightvnc::ProductCode().value_or("?").empty(), !foreign);
  EXPECT_FALSE(fs::exists(kState));
  EXPECT_FALSE(fs::exists(kJournal));
  if (foreign) return;
  // And the computer takes a new install.
  ran = Run("A", {"install", "--tightvnc-msi", ServerPackage(), "--server", std::string(kServer)});
  EXPECT_EQ(ran.code, 0) << Show(ran);
}

INSTANTIATE_TEST_SUITE_P(Matrix, Uninstall,
                         ::testing::Range<std::size_t>(0, UninstallCases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& param) {
                           return UninstallCases().at(param.param).name;
                         });

TEST_F(Install, UninstallRefusesWhileAnUpdateRunsAndWithoutRights) {
  ASSERT_NO_FATAL_FAILURE(FirstInstall());
  const Computer before = ComputerNow();
  {
    auto lock = updateLock::acquire(kRoot + "/" + std::string(kLockName));
    ASSERT_TRUE(lock);
    const Ran ran = Run("A", {"uninstall"});
    EXPECT_EQ(ran.code, 1) << Show(ran);
    EXPECT_EQ(ran.out, "");
    EXPECT_EQ(ran.err, "error: another update of velmora is running\n");
  }
  Ran ran = Run("A", {"uninstall", "now"});
  EXPECT_EQ(ran.code, 2);
  EXPECT_EQ(ran.err, "error: uninstall takes no arguments\n");

  std::ostringstream out;
  std::ostringstream err;
  app a;
  a.out = &out;
  a.errOut = &err;
  a.layout = layout_;
  a.isRoot = false;
  EXPECT_EQ(uninstall({}, a, realInstallSystem()), 1);
  EXPECT_EQ(err.str(),
            "error: uninstalling needs administrator rights. Open a terminal as administrator "
            "and run: velmora-connect uninstall\n");
  EXPECT_EQ(ComputerNow(), before);
}

}  // namespace
}  // namespace velmora::connect

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
