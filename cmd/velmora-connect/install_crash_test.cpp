// The install's crash matrix: the real program, installing a first version or updating A to B
// with the real service manager, installer and screen server in private namespaces, is killed
// at every write, rename, unlink, flush and service-manager request it makes (strace's syscall
// fault injection), among them the one between the screen server's package and the record of
// its product code. After each kill a recovery must end with 0, and a second install with 0.
//
// VELMORA_CRASH_POINTS="sendto #6,rename #3" runs only the points named (as a failure names
// them), in either build of the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/velmora-connect/install_testkit.h"
#include "cmd/velmora-connect/update.h"
#include "internal/service/manager.h"
#include "internal/service/programs.h"
#include "internal/tightvnc/setup.h"
#include "standin/velmora-svcmgr/sandbox.h"

namespace velmora::connect {
namespace {

namespace fs = std::filesystem;
using svcmgr::testing::Sandbox;
using namespace testing;

const Programs kPrograms = {.package_script = PACKAGE_SCRIPT,
                            .build_dir = BUILD_DIR,
                            .msiexec = MSIEXEC_PROGRAM,
                            .vncserver = VNCSERVER_PROGRAM};

// The steps a kill may land on: every change to a file and every request to the manager.
const std::vector<std::string> kSteps = {"write",     "pwrite64", "rename", "renameat", "renameat2",
                                         "link",      "linkat",   "unlink", "unlinkat", "fsync",
                                         "fdatasync", "fchmod",   "fchown", "flock",    "sendto",
                                         "recvfrom",  "sendmsg",  "recvmsg"};
const std::vector<std::string> kRenames = {"rename", "renameat", "renameat2"};

struct KillPoint {
  std::string step;
  int when = 0;
  std::string Name() const { return step + " #" + std::to_string(when); }
  friend bool operator==(const KillPoint&, const KillPoint&) = default;
};

// The points VELMORA_CRASH_POINTS names; empty when it is not set.
std::vector<std::string> NamedPoints() {
  std::vector<std::string> names;
  const char* text = std::getenv("VELMORA_CRASH_POINTS");
  std::istringstream list(text == nullptr ? "" : text);
  for (std::string name; std::getline(list, name, ',');) {
    const auto first = name.find_first_not_of(' ');
    const auto last = name.find_last_not_of(' ');
    if (first != std::string::npos) names.push_back(name.substr(first, last - first + 1));
  }
  return names;
}

class InstallCrashMatrix : public ::testing::Test {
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
    ASSERT_TRUE(PrivateTmp());
    tmp_ = true;
  }

  // A computer with nothing installed and the manager booted; with installed, version A
  // installed first. Version B is in place either way.
  void Reset(bool installed) {
    sandbox_->KillAll();  // the console's X server too
    for (const std::string& dir : {std::string(service::kPlatformRoot), kRoot, kState}) {
      for (const auto& entry : fs::directory_iterator(dir)) fs::remove_all(entry.path());
    }
    fs::permissions(kState, fs::perms(0700));
    ASSERT_TRUE(PlaceInstaller(kPrograms));
    ASSERT_TRUE(sandbox_->StartManager());
    ASSERT_TRUE(StartConsole());
    ASSERT_EQ(Package(kPrograms, "A"), "");
    if (installed) {
      const Ran ran = RunProgram(Command("A"));
      ASSERT_EQ(ran.code, 0) << Show(ran) << sandbox_->ManagerLog();
    }
    ASSERT_EQ(Package(kPrograms, "B"), "");
  }

  // The install as the package installer runs it.
  static std::vector<std::string> Command(std::string_view version) {
    return {Program(version, service::kConnectProgram),
            "install",
            "--tightvnc-msi",
            ServerPackage(kPrograms),
            "--server",
            std::string(kServer)};
  }

  static std::vector<std::string> Traced(const std::vector<std::string>& strace,
                                         const std::vector<std::string>& command) {
    std::vector<std::string> all = strace;
    all.insert(all.end(), command.begin(), command.end());
    return all;
  }

  // Every kill point of the install of version, and the one of the last rename of the screen
  // server's settings (the record of the package's product code) when there is one.
  std::vector<KillPoint> KillPoints(bool installed, std::string_view version, KillPoint* record) {
    Reset(installed);
    const std::string trace = Sandbox::Scratch() + "/trace";
    std::string set;
    for (const std::string& step : kSteps) set += (set.empty() ? "" : ",") + step;
    const Ran ran =
        RunProgram(Traced({"/usr/bin/strace", "-qq", "-y", "-o", trace, "-e", "trace=" + set},
                          Command(version)),
                   true);
    EXPECT_EQ(ran.code, 0) << Show(ran);
    std::map<std::string, int> counts;
    std::istringstream lines(ReadFile(trace));
    for (std::string line; std::getline(lines, line);) {
      const auto paren = line.find('(');
      if (paren == std::string::npos || line.starts_with("---") || line.starts_with("+++")) {
        continue;
      }
      const std::string step = line.substr(0, paren);
      const int when = ++counts[step];
      calls_[KillPoint{step, when}.Name()] = line;
      if (std::ranges::find(kRenames, step) != kRenames.end() &&
          line.find("TightVNC/Server") != std::string::npos) {
        *record = {step, when};
      }
    }
    std::vector<KillPoint> points;
    for (const auto& [step, count] : counts) {
      for (int when = 1; when <= count; ++when) points.push_back({step, when});
    }
    return points;
  }

  // After a kill: the recovery ends with 0 and leaves no journal and a free lock, and a second
  // install ends with 0.
  void ExpectRecovered(const KillPoint& kill, std::string_view version) {
    const std::string where = kill.Name();
    std::ostringstream out;
    const auto recovered = Recover(out, realUpdateSystem());
    ASSERT_TRUE(recovered) << where << ": " << recovered.error().Message();
    EXPECT_FALSE(fs::exists(kJournal)) << where;
    {
      auto lock = updateLock::acquire(kRoot + "/" + std::string(kLockName));
      EXPECT_TRUE(lock) << where << ": " << lock.error().Message();
    }
    const Ran again = RunProgram(Command(version));
    ASSERT_EQ(again.code, 0) << where << ": the second install\n"
                             << Show(again) << Show(ServicesNow()) << "\nprocesses:\n"
                             << Processes() << sandbox_->ManagerLog();
    EXPECT_TRUE(tightvnc::Inspect().connectors) << where;
    const Services now = ServicesNow();
    EXPECT_EQ(now.at(std::string(service::kLauncherService)).program,
              Program(version, service::kLauncherProgram))
        << where << ": " << Show(now);
  }

  // About samples points spread over the run (all of them for 0), the last and the record's;
  // the number run.
  int RunMatrix(const std::string& name, bool installed, std::string_view version, int samples) {
    KillPoint record;
    const std::vector<KillPoint> points = KillPoints(installed, version, &record);
    const std::size_t stride =
        samples == 0 ? 1
                     : std::max<std::size_t>(1, points.size() / static_cast<std::size_t>(samples));
    if (!installed) {
      EXPECT_FALSE(record.step.empty()) << name << ": the product code's record was not seen";
    }
    const std::vector<std::string> named = NamedPoints();
    for (const std::string& wanted : named) {
      EXPECT_TRUE(
          std::ranges::any_of(points, [&](const KillPoint& p) { return p.Name() == wanted; }))
          << wanted << " is no kill point of " << name;
    }
    int run = 0;
    int killed = 0;
    for (std::size_t i = 0; i < points.size(); ++i) {
      const bool chosen = named.empty()
                              ? i % stride == 0 || i + 1 == points.size() || points[i] == record
                              : std::ranges::find(named, points[i].Name()) != named.end();
      if (!chosen) continue;
      if (!named.empty())
        std::printf("%s: %s\n", points[i].Name().c_str(), calls_[points[i].Name()].c_str());
      Reset(installed);
      if (HasFatalFailure()) return run;
      const Ran ran = RunProgram(
          Traced(
              {"/usr/bin/strace", "-qq", "-o", "/dev/null", "-e", "trace=" + points[i].step, "-e",
               "inject=" + points[i].step + ":signal=KILL:when=" + std::to_string(points[i].when)},
              Command(version)),
          true);
      if (ran.code == 128 + SIGKILL) ++killed;
      ExpectRecovered(points[i], version);
      if (HasFatalFailure()) break;
      ++run;
    }
    std::printf("install crash matrix, %s: %zu kill points, %d run, %d of them killed, %s\n",
                name.c_str(), points.size(), run, killed,
                HasFailure() ? "some were not recovered" : "every one recovered");
    return run;
  }

  void TearDown() override {
    sandbox_.reset();
    if (tmp_) PrivateTmpEnd();
  }

  std::unique_ptr<Sandbox> sandbox_;
  // Each kill point's call as the counting run's trace shows it.
  std::map<std::string, std::string> calls_;
  bool tmp_ = false;  // a private /tmp is mounted
};

// Built twice: every kill point under the label matrix, a sample of INSTALL_CRASH_SAMPLES
// points of each run (with the product code's record) in every run of the tests.
#if INSTALL_CRASH_SAMPLES == 0
TEST_F(InstallCrashMatrix, EveryKillOfAFirstInstallIsRecovered) {
  RunMatrix("a first install", false, "A", 0);
}
TEST_F(InstallCrashMatrix, EveryKillOfAnUpdateIsRecovered) {
  RunMatrix("an update from A to B", true, "B", 0);
}
#else
TEST_F(InstallCrashMatrix, SampledKillsOfAFirstInstallAreRecovered) {
  RunMatrix("a first install", false, "A", INSTALL_CRASH_SAMPLES);
}
TEST_F(InstallCrashMatrix, SampledKillsOfAnUpdateAreRecovered) {
  RunMatrix("an update from A to B", true, "B", INSTALL_CRASH_SAMPLES);
}
#endif

}  // namespace
}  // namespace velmora::connect

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
