// diagnose as an administrator runs it on an installed, linked computer: the real program from
// its version folder, with the service manager, the installer, the screen server's service on a
// private Xvfb, the connector's and the launcher's services and the link server, all in private
// namespaces.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "cmd/velmora-connect/install_testkit.h"
#include "cmd/velmora-connect/process_testkit.h"
#include "internal/service/control.h"
#include "internal/service/programs.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "standin/velmora-svcmgr/sandbox.h"
#include "tests/linkserver/linkserver.h"

namespace velmora::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using svcmgr::testing::Sandbox;
using namespace testing;

const std::string kDeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
const testing::Programs kPrograms = {.package_script = PACKAGE_SCRIPT,
                                     .build_dir = BUILD_DIR,
                                     .msiexec = MSIEXEC_PROGRAM,
                                     .vncserver = VNCSERVER_PROGRAM};

class DiagnoseInstalled : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!svcmgr::testing::InPrivateNamespaces()) {
      GTEST_SKIP() << "needs root for the private namespaces the programs run in";
    }
    // Shared memory of its own, so the screen server's x11vnc never meets the machine's limit.
    ASSERT_EQ(::unshare(CLONE_NEWIPC), 0) << std::strerror(errno);
    auto sandbox = Sandbox::Make({.program = SVCMGR_PROGRAM});
    ASSERT_TRUE(sandbox) << sandbox.error().Message();
    sandbox_ = std::move(*sandbox);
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
  }

  void PrivateVarLib() {
    const auto made = testing::PrivateVarLib();
    if (!made && base::Is(made.error(), ErrNoOverlay)) GTEST_SKIP() << made.error().Message();
    ASSERT_TRUE(made) << made.error().Message();
    var_lib_ = true;
  }

  Ran Connect(std::vector<std::string> args) {
    args.insert(args.begin(), Program("A", service::kConnectProgram));
    return RunProgram(args);
  }

  std::unique_ptr<Sandbox> sandbox_;
  store::Layout layout_;
  linkserver::LinkServer server_;
  pid_t xvfb_ = -1;
  bool var_lib_ = false;
};

TEST_F(DiagnoseInstalled, ALinkedComputerPassesEveryCheck) {
  ASSERT_EQ(testing::Package(kPrograms, "A"), "");
  Ran ran = Connect({"install", "--tightvnc-msi", testing::ServerPackage(kPrograms), "--server",
                     server_.Server()});
  ASSERT_EQ(ran.code, 0) << Show(ran) << sandbox_->ManagerLog();

  // Linked as join leaves it, then the service started.
  auto config = store::LoadConfig(layout_);
  ASSERT_TRUE(config && *config);
  (*config)->DeviceID = kDeviceID;
  ASSERT_TRUE(store::SaveConfig(layout_, **config));
  ASSERT_TRUE(store::CreateKey(layout_));
  server_.AcceptControl();
  ASSERT_TRUE(service::Start());
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto state = store::LoadRunState(layout_);
        return state && *state && (*state)->Link == "connected";
      },
      20s, 50ms))
      << sandbox_->ManagerLog();

  ran = Connect({"diagnose"});
  EXPECT_EQ(ran.code, 0) << Show(ran);
  EXPECT_EQ(ran.out.find("FAIL"), std::string::npos) << ran.out;
  EXPECT_EQ(ran.out.find("SKIP"), std::string::npos) << ran.out;
  EXPECT_TRUE(
      ran.out.starts_with("velmora-connect 1.75.0 (windows/amd64), protocol 1\n"
                          "device:  " +
                          kDeviceID + " (give this id and the time to support)\n"))
      << ran.out;
  EXPECT_TRUE(ran.out.ends_with("\nResult: every check passed.\n")) << ran.out;
  EXPECT_EQ(ran.err, "");

  // The same report as JSON; a stopped service then fails its checks and the link's.
  ran = Connect({"diagnose", "--json"});
  EXPECT_EQ(ran.code, 0) << Show(ran);
  EXPECT_NE(ran.out.find("\n  \"ok\": true,\n"), std::string::npos) << ran.out;
  ASSERT_TRUE(service::StopIfInstalled());
  ran = Connect({"diagnose"});
  EXPECT_EQ(ran.code, 1) << Show(ran);
  EXPECT_NE(ran.out.find("FAIL  service-active   not running (inactive)\n"), std::string::npos)
      << ran.out;
  EXPECT_NE(ran.out.find("FAIL  control          the service is not running\n"), std::string::npos)
      << ran.out;
}

}  // namespace
}  // namespace velmora::connect

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
