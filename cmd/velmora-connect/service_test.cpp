// velmora-connect run as the service velmora-connect under the real service manager stand-in,
// in private namespaces, against the fake link server on the namespace's loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include "cmd/velmora-connect/process_testkit.h"
#include "internal/service/control.h"
#include "internal/service/manager.h"
#include "internal/service/programs.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/layout.h"
#include "internal/store/secrets.h"
#include "standin/velmora-svcmgr/sandbox.h"
#include "tests/linkserver/linkserver.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using connect::testkit::Slurp;
using service::Service;
using svcmgr::testing::Sandbox;

const std::string kDeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
const std::string kProgram = "/opt/velmora-connect/velmora-connect.exe";

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = 10s) {
  return connect::testkit::Eventually(pred, within, 10ms);
}

class ServiceRun : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sandbox = Sandbox::Make({SVCMGR_PROGRAM, 1.0});
    if (!sandbox) GTEST_SKIP() << sandbox.error().Message();
    sandbox_ = std::move(*sandbox);
    auto started = sandbox_->StartManager();
    ASSERT_TRUE(started) << started.error().Message();
    layout_.Dir = store::DefaultDir();
    fs::permissions(layout_.Dir, fs::perms(0700));
    fs::copy_file(CONNECT_PROGRAM, kProgram);
    server_.emplace();

    auto manager = service::ServiceManager::Connect();
    ASSERT_TRUE(manager) << manager.error().Message();
    auto registered =
        connect::testkit::RegisterOnDemand(*manager, service::kConnectService, kProgram);
    ASSERT_TRUE(registered) << registered.error().Message();
    service_.emplace(std::move(*registered));
  }

  void Link() {
    store::Config config;
    config.Server = server_->Server();
    config.Target = "127.0.0.1:5900";
    config.DeviceID = kDeviceID;
    ASSERT_TRUE(store::SaveConfig(layout_, config));
    ASSERT_TRUE(store::CreateKey(layout_));
  }

  std::uint32_t State() { return service_->Query().value().state; }
  std::string Logged(std::string_view name) {
    return Slurp(layout_.Path("logs") + "/" + std::string(name));
  }

  std::unique_ptr<Sandbox> sandbox_;
  store::Layout layout_;
  std::optional<linkserver::LinkServer> server_;
  std::optional<Service> service_;
};

TEST_F(ServiceRun, StartPendingRunningInterrogateAndStop) {
  Link();
  server_->AcceptControl();
  ASSERT_TRUE(service_->Start());
  ASSERT_TRUE(Eventually([&] { return State() == service::kStateRunning; }))
      << sandbox_->ManagerLog();
  const service::ServiceStatus running = service_->Query().value();
  EXPECT_EQ(running.controls_accepted, service::kAcceptStop | service::kAcceptShutdown);

  // Its required privileges map to no capability; the manager keeps only its job hold
  // (CAP_KILL) on every service it starts.
  const std::string status = Slurp("/proc/" + std::to_string(running.process_id) + "/status");
  for (const char* set :
       {"CapPrm:\t0000000000000020", "CapEff:\t0000000000000020", "CapBnd:\t0000000000000020"}) {
    EXPECT_NE(status.find(set), std::string::npos) << set << "\n" << status;
  }
  ASSERT_TRUE(Eventually([&] {
    auto state = store::LoadRunState(layout_);
    return state && *state && (*state)->Link == "connected";
  })) << Logged("service.log");

  const auto interrogated = service_->Control(service::kControlInterrogate);
  ASSERT_TRUE(interrogated) << interrogated.error().Message();
  EXPECT_EQ(interrogated->state, service::kStateRunning);
  EXPECT_EQ(State(), service::kStateRunning);

  ASSERT_TRUE(service_->Control(service::kControlStop));
  ASSERT_TRUE(Eventually([&] { return State() == service::kStateStopped; }));
  EXPECT_EQ(service_->Query().value().win32_exit_code, 0u);
  const std::string log = Logged("service.log");
  EXPECT_NE(log.find("level=INFO msg=\"connector started\" version=1.75.0 service=true"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=\"link state\" link=connected"), std::string::npos) << log;
  EXPECT_NE(log.find("level=INFO msg=\"connector stopped\""), std::string::npos) << log;
  EXPECT_NE(Logged("session.log").find(R"("msg":"connector stopped")"), std::string::npos);
}

TEST_F(ServiceRun, ADamagedStateFolderEndsTheStartWithNothingLogged) {
  Link();
  fs::permissions(layout_.Dir, fs::perms(0755));  // others may read it: it fails its checks
  const auto started = service_->Start();
  ASSERT_FALSE(started);
  EXPECT_EQ(service::WinCode(started.error()), service::kErrorProcessAborted)
      << started.error().Message();
  EXPECT_FALSE(fs::exists(layout_.Path("logs")));
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
