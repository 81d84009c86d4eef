// The settings key, the package records and the installer on a registry of the test's own; the
// service manager is not running here, so no service exists.
#include "internal/tightvnc/setup.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "internal/store/secrets.h"
#include "internal/vncpass/vncpass.h"

namespace velmora::tightvnc {
namespace {

namespace fs = std::filesystem;
using winreg::Access;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the settings key is made private to root";
    root_ = fs::temp_directory_path() / ("tightvnc-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0755));
    platform_.registry = winreg::Registry((root_ / "registry").string());
    platform_.installer = (root_ / "msiexec").string();
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  winreg::Key Settings() {
    auto key = platform_.registry.Open(kSettingsKey, Access::kWrite);
    EXPECT_TRUE(key) << key.error().Message();
    return std::move(*key);
  }
  std::optional<winreg::Value> Get(std::string_view name) {
    auto key = platform_.registry.Open(kSettingsKey, Access::kRead);
    if (!key) return std::nullopt;
    auto value = key->Get(name);
    return value ? *value : std::nullopt;
  }
  // An installed product of the given upgrade code, as the installer records it.
  void Installed(const std::string& code, std::string_view upgrade = kUpgradeCode) {
    auto key = platform_.registry.Create(std::string(kProductsKey) + "\\" + code, Access::kWrite);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->Set(winreg::Value::String(std::string(kUpgradeCodeName), upgrade)));
  }
  // An installer that records its arguments and ends with the code, told as the installer tells
  // codes a Linux exit status cannot hold.
  void Installer(int code) {
    std::ofstream(root_ / "msiexec")
        << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (root_ / "args").string() << "\"\necho "
        << code << " >&$VELMORA_EXIT_CODE_FD\nexit 1\n";
    fs::permissions(root_ / "msiexec", fs::perms(0755));
    fs::remove(root_ / "args");
  }

  fs::path root_;
  Platform platform_;
};

TEST_F(SetupTest, CheckKeyFindsEachSettingThatIsNotTheConnectors) {
  using Mutation = std::function<void(winreg::Key&)>;
  struct Case {
    std::string name;
    Mutation change;
    std::vector<std::string> problems;
  };
  const auto set = [](winreg::Value v) { return [v](winreg::Key& k) { ASSERT_TRUE(k.Set(v)); }; };
  const auto other = vncpass::Obfuscate("other");
  const std::vector<Case> cases = {
      {"as applied", [](winreg::Key&) {}, {}},
      {"ExtraPorts missing", [](winreg::Key& k) { ASSERT_TRUE(k.Delete("ExtraPorts")); }, {}},
      {"ExtraPorts blank",
       set(winreg::Value::String("ExtraPorts", " ")),
       {"ExtraPorts is not \"\""}},
      {"RfbPort as a qword", set(winreg::Value::QWord("RfbPort", 5900)), {"RfbPort is not 5900"}},
      {"open to the network",
       set(winreg::Value::DWord("LoopbackOnly", 0)),
       {"LoopbackOnly is not 1"}},
      {"marker in another case",
       set(winreg::Value::String("VelmoraConnect", "Managed")),
       {"VelmoraConnect is not \"managed\""}},
      {"marker expandable", set(winreg::Value::String("VelmoraConnect", "managed", true)), {}},
      {"empty view-only password",
       set(winreg::Value::Binary("PasswordViewOnly", {})),
       {"PasswordViewOnly is set"}},
      {"another screen password",
       set(winreg::Value::Binary("Password", *other)),
       {"the screen password of TightVNC is not the connector's"}},
      {"no screen password",
       [](winreg::Key& k) { ASSERT_TRUE(k.Delete("password")); },
       {"the screen password of TightVNC is not the connector's"}},
      {"short control password",
       set(winreg::Value::Binary("ControlPassword", std::vector<std::uint8_t>(7, 1))),
       {"the control password of TightVNC is not set"}},
      {"control password as text",
       set(winreg::Value::String("ControlPassword", "12345678")),
       {"the control password of TightVNC is not set"}},
      {"two at once",
       [](winreg::Key& k) {
         ASSERT_TRUE(k.Set(winreg::Value::DWord("AcceptHttpConnections", 1)));
         ASSERT_TRUE(k.Delete("IpAccessControl"));
         ASSERT_TRUE(k.Delete("BlockRemoteInput"));
       },
       {"AcceptHttpConnections is not 0", "BlockRemoteInput is not 0"}},
  };
  // Each case starts from Apply, so it also shows that Apply repairs the case before it.
  for (const Case& c : cases) {
    ASSERT_TRUE(Apply("screen1", "control1", platform_)) << c.name;
    winreg::Key key = Settings();
    c.change(key);
    EXPECT_EQ(CheckKey("screen1", platform_), c.problems) << c.name;
  }
  ASSERT_TRUE(Apply("screen1", "control1", platform_));
  EXPECT_EQ(CheckKey("screen12", platform_),
            std::vector<std::string>{"the screen password of TightVNC is not the connector's"});
}

TEST_F(SetupTest, CheckKeyOnAMissingOrOpenKey) {
  EXPECT_EQ(CheckKey("screen1", platform_),
            std::vector<std::string>{"the TightVNC settings cannot be read: not found"});
  ASSERT_TRUE(Apply("screen1", "control1", platform_));
  fs::permissions(root_ / "registry/SOFTWARE/TightVNC/Server", fs::perms(0755));
  const auto problems = CheckKey("screen1", platform_);
  ASSERT_EQ(problems.size(), 1U);
  EXPECT_EQ(problems[0],
            "the TightVNC settings are not private: others may use it: S-1-22-2-0, S-1-1-0");

  // Someone without administrator rights learns only that.
  ASSERT_TRUE(Apply("screen1", "control1", platform_));
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    const auto seen = CheckKey("screen1", platform_);
    ::_exit(
        seen ==
                std::vector<std::string>{
                    "the TightVNC settings cannot be read: access denied (run as administrator)"}
            ? 0
            : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(SetupTest, ApplyUpdatesTheKeyInPlaceAndDropsWhatItDoesNotSet) {
  ASSERT_TRUE(platform_.registry.Create(kSettingsKey, Access::kWrite));
  {
    winreg::Key key = Settings();
    ASSERT_TRUE(key.Set(winreg::Value::String("VelmoraConnect", "managed")));
    ASSERT_TRUE(key.Set(winreg::Value::String("velmoraproductcode", "{AAA}")));
    ASSERT_TRUE(key.Set(winreg::Value::Binary("PasswordViewOnly", {})));
    ASSERT_TRUE(key.Set(winreg::Value::DWord("QueryTimeout", 30)));
  }
  // Equal passwords change nothing.
  EXPECT_FALSE(Apply("same", "same", platform_));
  EXPECT_TRUE(Get("PasswordViewOnly"));

  ASSERT_TRUE(Apply("screen1", "control1", platform_));
  EXPECT_EQ(Get("VelmoraProductCode")->AsString(), "{AAA}");
  EXPECT_FALSE(Get("PasswordViewOnly"));
  EXPECT_FALSE(Get("QueryTimeout"));
  EXPECT_TRUE(CheckKey("screen1", platform_).empty());
  const auto parent = platform_.registry.Security(kParentKey);
  ASSERT_TRUE(parent);
  EXPECT_TRUE(winacl::CheckPrivate(*parent));
}

// A kill at every change on disk that Apply makes leaves the marker and the recorded product
// code readable, and a later Apply finishes the job.
int kill_at = 0;
int changes = 0;
void KillAtChange(std::string_view) {
  if (++changes == kill_at) ::_exit(9);
}

// Apply("new1", "newctl") in a child that the hook ends at the n-th change: 9 when it did, 0 when
// Apply finished first, 1 when it failed; -1 when the child did not exit.
int ApplyKilledAtChange(int n, const Platform& platform) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    kill_at = n;
    changes = 0;
    const winreg::ScopedChangeHook hook(KillAtChange);
    ::_exit(Apply("new1", "newctl", platform) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(SetupTest, AKillAtAnyWriteOfApplyKeepsMarkerAndProductCode) {
  ASSERT_TRUE(Apply("old1", "oldctl", platform_));
  ASSERT_TRUE(Settings().Set(winreg::Value::String("VelmoraProductCode", "{AAA}")));
  ASSERT_TRUE(Settings().Set(winreg::Value::Binary("PasswordViewOnly", {})));
  int killed = 0;
  for (int n = 1;; ++n) {
    const int code = ApplyKilledAtChange(n, platform_);
    ASSERT_NE(code, -1) << "the child did not exit at change " << n;
    ASSERT_NE(code, 1) << "Apply failed at change " << n;
    EXPECT_EQ(Get("VelmoraConnect")->AsString(), "managed") << "after a kill at change " << n;
    EXPECT_EQ(Get("VelmoraProductCode")->AsString(), "{AAA}") << "after a kill at change " << n;
    if (code == 0) break;
    ++killed;
  }
  EXPECT_GE(killed, 17) << "every value is one change";
  EXPECT_TRUE(CheckKey("new1", platform_).empty());
}

// A first Apply killed at any change leaves no settings, empty ones, or marked ones: never what
// a later install would take for a foreign server's.
TEST_F(SetupTest, AKillAtAnyWriteOfAFirstApplyLeavesNothingForeign) {
  for (int n = 1;; ++n) {
    (void)platform_.registry.DeleteKey(kSettingsKey);
    (void)platform_.registry.DeleteKey(kParentKey);
    const int code = ApplyKilledAtChange(n, platform_);
    ASSERT_NE(code, -1) << "the child did not exit at change " << n;
    ASSERT_NE(code, 1) << "Apply failed at change " << n;
    const Inspection found = Inspect(platform_);
    EXPECT_TRUE(!found.key_exists || found.connectors) << "after a kill at change " << n;
    if (code == 0) break;
  }
}

TEST_F(SetupTest, InspectTellsTheConnectorsServerByMarkerAndProductCode) {
  struct Case {
    std::string name;
    std::optional<std::string> marker, recorded, installed;
    Inspection want;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, {}, {}, {false, false, false, false}},
      {"marker alone, no package", "managed", {}, {}, {false, true, true, false}},
      {"marker and the installed code", "managed", "{AAA-1}", "{AAA-1}", {false, true, true, true}},
      {"code in another case", "managed", "{aaa-1}", "{AAA-1}", {false, true, true, true}},
      {"another recorded code", "managed", "{BBB-2}", "{AAA-1}", {false, true, false, true}},
      // A run killed between the package and its record: ours, recorded at the next install.
      {"no recorded code", "managed", {}, "{AAA-1}", {false, true, true, true}},
      {"no marker", {}, "{AAA-1}", "{AAA-1}", {false, true, false, true}},
      {"marker otherwise", "Managed", {}, {}, {false, true, false, false}},
      {"a package only", {}, {}, "{AAA-1}", {false, false, false, true}},
  };
  for (const Case& c : cases) {
    (void)platform_.registry.DeleteKey(kSettingsKey);
    (void)platform_.registry.DeleteKey(std::string(kProductsKey) + "\\{AAA-1}");
    if (c.marker || c.recorded) {
      auto key = platform_.registry.Create(kSettingsKey, Access::kWrite);
      ASSERT_TRUE(key);
      if (c.marker) {
        ASSERT_TRUE(key->Set(winreg::Value::String("VelmoraConnect", *c.marker)));
      }
      if (c.recorded) {
        ASSERT_TRUE(key->Set(winreg::Value::String("VelmoraProductCode", *c.recorded)));
      }
    }
    if (c.installed) Installed(*c.installed);
    EXPECT_EQ(Inspect(platform_), c.want) << c.name;
  }
}

TEST_F(SetupTest, ProductCodeIsTheFirstOfTheUpgradeCode) {
  EXPECT_EQ(ProductCode(platform_), std::string()) << "nothing installed";
  Installed("{000-OTHER}", "{11111111-2222-3333-4444-555555555555}");
  EXPECT_EQ(ProductCode(platform_), std::string());
  Installed("{CCC}", "{b1f272b0-5b47-46f0-9af2-705e64eb1a69}");
  Installed("{ddd}");
  EXPECT_EQ(ProductCode(platform_), "{CCC}");
}

TEST_F(SetupTest, TheInstallerRunsWithThePackagesArgumentsAndItsCodesCount) {
  std::ofstream(root_ / "server.msi") << "package\n";
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  for (const int code : {0, 3010, 1641}) {
    Installer(code);
    EXPECT_TRUE(InstallMSI("./sub/../server.msi", platform_)) << code;
  }
  EXPECT_EQ(Slurp(root_ / "args"), "/i\n" + (root_ / "server.msi").string() +
                                       "\n/quiet\n/norestart\nADDLOCAL=Server\n"
                                       "SERVER_REGISTER_AS_SERVICE=1\n"
                                       "SERVER_ADD_FIREWALL_EXCEPTION=0\nSERVER_ALLOW_SAS=1\n");
  // A program that tells nothing is judged by its exit status.
  std::ofstream(root_ / "msiexec") << "#!/bin/sh\nexit 2\n";
  EXPECT_EQ(InstallMSI("server.msi", platform_).error().Message(),
            "msiexec /i failed with code 2 (Windows Installer)");
  Installer(1603);
  const auto failed = InstallMSI("server.msi", platform_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "msiexec /i failed with code 1603 (Windows Installer)");

  const auto missing = InstallMSI("none.msi", platform_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "the TightVNC package " + (root_ / "none.msi").string() +
                                           ": No such file or directory");

  // Nothing installed: nothing run.
  Installer(0);
  EXPECT_TRUE(UninstallMSI(platform_));
  EXPECT_FALSE(fs::exists(root_ / "args"));
  Installed("{AAA}");
  Installer(1603);
  const auto removal = UninstallMSI(platform_);
  ASSERT_FALSE(removal);
  EXPECT_EQ(removal.error().Message(), "msiexec /x failed with code 1603 (Windows Installer)");
  EXPECT_EQ(Slurp(root_ / "args"), "/x\n{AAA}\n/quiet\n/norestart\n");
}

TEST_F(SetupTest, RecordProductAndRemove) {
  ASSERT_TRUE(Apply("screen1", "control1", platform_));
  const auto none = RecordProduct(platform_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no TightVNC package is installed");
  Installed("{AAA}");
  // The marker with no code recorded yet (a run killed before the record) counts as ours.
  EXPECT_TRUE(Inspect(platform_).connectors);
  ASSERT_TRUE(RecordProduct(platform_));
  EXPECT_EQ(Get("VelmoraProductCode")->AsString(), "{AAA}");
  EXPECT_TRUE(Inspect(platform_).connectors);
  ASSERT_TRUE(Remove(platform_));
  EXPECT_TRUE(
      base::Is(platform_.registry.Open(kParentKey, Access::kRead).error(), winreg::ErrNotFound));

  // Someone else's settings stay.
  ASSERT_TRUE(platform_.registry.Create(kSettingsKey, Access::kWrite));
  ASSERT_TRUE(Remove(platform_));
  EXPECT_TRUE(platform_.registry.Open(kSettingsKey, Access::kRead));
}

TEST_F(SetupTest, EnsureScreenMakesThePasswordOnceAndRefusesAForeignServer) {
  store::Layout layout;
  layout.Dir = (root_ / "state").string();
  ASSERT_TRUE(layout.CreatePrivateDir());

  // Another's settings (an empty key is one a first Apply was killed in).
  ASSERT_TRUE(platform_.registry.Create(kSettingsKey, Access::kWrite)
                  ->Set(winreg::Value::DWord("RfbPort", 5901)));
  const auto refused = ensureScreen(layout, false, platform_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "the TightVNC on this computer was not installed by velmora; run the velmora "
            "installer again");
  EXPECT_TRUE(base::Is(store::LoadScreenPassword(layout).error(), store::ErrNoScreenPassword));
  ASSERT_TRUE(platform_.registry.DeleteKey(kSettingsKey));

  ASSERT_TRUE(ensureScreen(layout, false, platform_));
  // No service manager runs here: no service, and Restart has nobody to ask.
  EXPECT_FALSE(ServiceRunning().exists);
  EXPECT_TRUE(ServiceRunning().error);
  EXPECT_FALSE(Restart(platform_));
  const auto made = store::LoadScreenPassword(layout);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->Size(), 8U);
  EXPECT_TRUE(CheckKey(made->View(), platform_).empty());
  const auto control = Get("ControlPassword");

  ASSERT_TRUE(ensureScreen(layout, false, platform_));
  EXPECT_EQ(store::LoadScreenPassword(layout)->View(), made->View());
  EXPECT_NE(Get("ControlPassword"), control) << "a new control password every time";
  EXPECT_TRUE(CheckKey(made->View(), platform_).empty());
}

}  // namespace
}  // namespace velmora::tightvnc
