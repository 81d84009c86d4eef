// The own capture end to end with every program real: velmora-connect and the launcher run as
// their services under the service manager stand-in, the launcher starts the real velmora-screen
// on a private Xvfb as the console's user, a viewer on the fake link server's stream endpoint
// gets its pictures, and the direct path is handed over to aiortc in a network namespace of its
// own, joined to the connector's by a veth pair on a private /24.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "cmd/velmora-connect/process_testkit.h"
#include "internal/service/control.h"
#include "internal/service/manager.h"
#include "internal/service/programs.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/layout.h"
#include "screen-helper/tests/process.h"
#include "standin/velmora-svcmgr/sandbox.h"
#include "tests/linkserver/linkserver.h"
#include "tests/screenpeers/fake_viewer.h"
#include "tests/screenpeers/screen_rig.h"
#include "tests/testkit/netns.h"
#include "tests/webrtcviewer/aiortc_viewer.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using connect::testkit::Slurp;
using screenpeers::FakeViewer;
using screenpeers::StreamViewer;
using svcmgr::testing::Sandbox;
using webrtcviewer::AiortcViewer;

const std::string kDeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
const std::string kInstall = "/opt/velmora-connect";
constexpr const char* kCodec = "avc1.42E01F";
// The private link between the connector's namespace and the viewer's.
constexpr const char* kConnectorAddress = "10.231.7.1";
constexpr const char* kViewerAddress = "10.231.7.2";

void Put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds within = 15s) {
  return connect::testkit::Eventually(pred, within);
}

class OwnCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sandbox = Sandbox::Make({SVCMGR_PROGRAM, 1.0});
    if (!sandbox) GTEST_SKIP() << sandbox.error().Message();
    sandbox_ = std::move(*sandbox);
    auto booted = sandbox_->StartManager();
    ASSERT_TRUE(booted) << booted.error().Message();
    xvfb_.emplace();
    ASSERT_FALSE(xvfb_->Display().empty()) << "no private X server (Xvfb did not start)";

    // The viewer's namespace, joined to this one (the connector's) by a private link.
    auto viewer = testkit::Netns::Make("vc-view-" + std::to_string(::getpid()));
    if (!viewer) GTEST_SKIP() << viewer.error().Message();
    viewer_ns_ = std::move(*viewer);
    ASSERT_TRUE(Ip({"link", "add", "vcx0", "type", "veth", "peer", "name", "vcx1", "netns",
                    viewer_ns_->Name()}));
    ASSERT_TRUE(Ip({"addr", "add", std::string(kConnectorAddress) + "/24", "dev", "vcx0"}));
    ASSERT_TRUE(Ip({"link", "set", "vcx0", "up"}));
    ASSERT_TRUE(
        viewer_ns_->Ip({"addr", "add", std::string(kViewerAddress) + "/24", "dev", "vcx1"}));
    ASSERT_TRUE(viewer_ns_->Ip({"link", "set", "vcx1", "up"}));

    // The console: nobody is signed in at seat0's active session, on the test's display.
    Put("/run/systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=4\nACTIVE_UID=65534\nSESSIONS=4\n");
    Put("/run/systemd/sessions/4",
        "UID=65534\nUSER=nobody\nACTIVE=1\nTYPE=x11\nCLASS=user\n"
        "SEAT=seat0\nDISPLAY=" +
            xvfb_->Display() + "\n");

    // The three programs side by side in the install folder, as a version folder holds them.
    for (const auto& [from, to] : {std::pair{CONNECT_PROGRAM, service::kConnectProgram},
                                   std::pair{LAUNCHER_PROGRAM, service::kLauncherProgram},
                                   std::pair{HELPER_PROGRAM, service::kHelperProgram}}) {
      const fs::path target = fs::path(kInstall) / to;
      fs::copy_file(from, target);
      fs::permissions(target, fs::perms(0755));
    }

    // A linked computer whose server answers the offer of screen/1.
    layout_.Dir = store::DefaultDir();
    fs::permissions(layout_.Dir, fs::perms(0700));
    // The logs folder as the installer leaves it, so the launcher's log is there from its start.
    fs::create_directory(layout_.Path("logs"));
    fs::permissions(layout_.Path("logs"), fs::perms(0700));
    server_.emplace();
    server_->AcceptControl({{"Velmora-Screen", "1"}});
    store::Config config;
    config.Server = server_->Server();
    config.Target = "127.0.0.1:5900";
    config.DeviceID = kDeviceID;
    ASSERT_TRUE(store::SaveConfig(layout_, config));
    ASSERT_TRUE(store::CreateKey(layout_));

    auto manager = service::ServiceManager::Connect();
    ASSERT_TRUE(manager) << manager.error().Message();
    for (std::string_view name : {service::kLauncherService, service::kConnectService}) {
      const std::string program =
          kInstall + "/" +
          std::string(name == service::kConnectService ? service::kConnectProgram
                                                       : service::kLauncherProgram);
      auto registered = connect::testkit::RegisterOnDemand(*manager, name, program);
      ASSERT_TRUE(registered) << registered.error().Message();
      services_.push_back(std::move(*registered));
    }
    ASSERT_TRUE(services_.front().Start()) << sandbox_->ManagerLog();
  }

  // The connector as its service, under the manager.
  void StartService() { ASSERT_TRUE(services_.back().Start()) << sandbox_->ManagerLog(); }

  // The connector started by hand with no capability at all, in its service's group (the
  // identity the launcher admits), in the foreground: it must still own its state folder, dial
  // the launcher's pipe, serve the helper's and use UDP for the direct path.
  void StartBare() {
    const group* identity = ::getgrnam(std::string(service::kConnectService).c_str());
    ASSERT_NE(identity, nullptr);
    const gid_t gid = identity->gr_gid;
    const std::string errors = "/run/velmora-test/connector.stderr";
    const std::string program = kInstall + "/" + std::string(service::kConnectProgram);
    bare_ = ::fork();
    if (bare_ == 0) {
      const int fd = ::open(errors.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      ::dup2(fd, 2);
      ::unsetenv("DISPLAY");
      if (::setgroups(1, &gid) != 0) ::_exit(126);
      connect::testkit::DropEveryCapability();
      ::execl(program.c_str(), program.c_str(), "run", nullptr);
      ::_exit(127);
    }
    ASSERT_GT(bare_, 0);
  }

  void TearDown() override {
    viewer_.reset();
    if (bare_ > 0) {
      ::kill(bare_, SIGTERM);
      ::waitpid(bare_, nullptr, 0);
    }
    server_.reset();
    sandbox_.reset();  // ends every program of the namespace
  }

  static base::Result<void> Ip(const std::vector<std::string>& arguments) {
    std::string command = "ip";
    for (const auto& a : arguments) command += " " + a;
    if (std::system(command.c_str()) != 0) return base::Fail("{} failed", command);
    return {};
  }

  std::string Logs() {
    return "\nconnector's standard error:\n" + Slurp("/run/velmora-test/connector.stderr") +
           "\nservice.log:\n" + Slurp(layout_.Path("logs") + "/service.log") + "\nlauncher.log:\n" +
           Slurp(layout_.Path("logs") + "/launcher.log") + "\nmanager:\n" + sandbox_->ManagerLog();
  }

  // The stream of one viewer's open, its ready frame read.
  std::unique_ptr<StreamViewer> Open(const std::shared_ptr<linkserver::Conn>& control,
                                     const std::string& sid) {
    server_->AcceptStream(sid);
    control->SendText(linkserver::OpenMessage(sid, "screen/1"));
    auto conn = server_->NextStream(10s);
    if (conn == nullptr) return nullptr;
    const auto ready = conn->Next(5s);
    if (!ready || ready->data != R"({"t":"ready","protocol":"screen/1"})") return nullptr;
    return std::make_unique<StreamViewer>(StreamViewer{conn});
  }

  // The offer and aiortc's candidates go up the relay as "signal" messages; the answer and the
  // connector's candidates come down it until the data channel is open.
  void Signal(FakeViewer& relay) {
    const auto offer = viewer_->Offer();
    ASSERT_TRUE(offer) << offer.error().Message();
    relay.Send("signal", {{"kind", std::string("offer")}, {"data", *offer}});
    for (const std::string& candidate : viewer_->Candidates()) {
      relay.Send("signal", {{"kind", std::string("candidate")}, {"data", candidate}});
    }
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!viewer_->WaitOpen(0ms)) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "no open channel\n"
                                                         << viewer_->Stderr() << Logs();
      const auto message = relay.Next(50ms);
      if (!message || message->Name != "signal") continue;
      const std::string kind = *message->Text("kind");
      const std::string data = *message->Text("data");
      if (kind == "answer") {
        ASSERT_TRUE(viewer_->Answer(data)) << viewer_->Stderr();
      } else if (kind == "candidate") {
        ASSERT_TRUE(viewer_->AddCandidate(data)) << viewer_->Stderr();
      }
    }
  }

  void Watch();

  std::unique_ptr<Sandbox> sandbox_;
  std::optional<helper::testing::Xvfb> xvfb_;
  std::unique_ptr<testkit::Netns> viewer_ns_;
  store::Layout layout_;
  std::optional<linkserver::LinkServer> server_;
  std::unique_ptr<AiortcViewer> viewer_;
  std::vector<service::Service> services_;
  pid_t bare_ = -1;
};

// Pictures from the real helper reach the viewer over the relay, then over the direct path.
void OwnCapture::Watch() {
  // The hub finds the launcher installed and running and offers the own capture.
  auto control = server_->NextControl(20s);
  ASSERT_NE(control, nullptr) << Logs();
  std::shared_ptr<linkserver::Conn> offering = control;
  const auto offers = [](const std::shared_ptr<linkserver::Conn>& c) {
    return c->Request().Header("Velmora-Screen").value_or("") == "1" &&
           c->NextText(R"({"t":"hello")", 5s).value_or("").find(R"("screen":"up")") !=
               std::string::npos;
  };
  // The first dial may come before the hub has read the launcher's state: it reconnects then.
  while (!offers(offering)) {
    offering = server_->NextControl(20s);
    ASSERT_NE(offering, nullptr) << "the own capture was never offered" << Logs();
  }

  const std::string sid = linkserver::NewStreamID();
  auto relay = Open(offering, sid);
  ASSERT_NE(relay, nullptr) << Logs();
  relay->v.Hello(kCodec, "");
  const auto hello = relay->v.NextNamed("hello", 20s);
  ASSERT_TRUE(hello) << relay->v.Violation() << Logs();
  EXPECT_EQ(*hello->Text("codec"), kCodec);
  EXPECT_EQ(hello->Int("width"), 320);
  EXPECT_EQ(hello->Int("height"), 240);
  const std::string token = *hello->Text("session");
  const auto live = relay->v.NextNamed("state", 10s);
  ASSERT_TRUE(live);
  EXPECT_EQ(*live->Text("state"), "live");
  const auto first = relay->v.NextNamed("video", 10s);
  ASSERT_TRUE(first) << "no picture on the relay" << Logs();
  EXPECT_EQ(first->Bool("key"), true);
  EXPECT_FALSE(first->Data().empty());

  // The direct path: aiortc in the viewer's namespace, on the private link only.
  webrtcviewer::ViewerOptions options;
  options.prefix = viewer_ns_->Command({});
  options.gather = {kViewerAddress};
  auto started = AiortcViewer::Start(std::move(options));
  ASSERT_TRUE(started) << started.error().Message();
  viewer_ = std::move(*started);
  Signal(relay->v);
  const auto selected = viewer_->Selected();
  ASSERT_TRUE(selected) << viewer_->Stderr();
  EXPECT_EQ(selected->remote.address, kConnectorAddress);

  FakeViewer direct(
      [viewer = viewer_.get()](std::vector<std::uint8_t> frame) { (void)viewer->Send(frame); },
      [viewer = viewer_.get()](
          std::chrono::milliseconds timeout) -> std::optional<std::vector<std::uint8_t>> {
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              until - std::chrono::steady_clock::now());
          auto message = viewer->Recv(std::max(left, 0ms));
          if (!message) return std::nullopt;
          if (!message->text) return std::move(message->data);
        }
      },
      screenproto::Kind::kDirect);
  direct.Hello(kCodec, token);
  const auto direct_hello = direct.NextNamed("hello", 10s);
  ASSERT_TRUE(direct_hello) << direct.Violation() << Logs();
  bool key = false;
  for (;;) {
    auto message = direct.Next(10s);
    ASSERT_TRUE(message) << "no use_direct; " << direct.Violation() << Logs();
    if (message->Name == "video" && message->Bool("key") == true) key = true;
    if (message->Name == "path") {
      EXPECT_EQ(*message->Text("op"), "use_direct");
      break;
    }
  }
  EXPECT_TRUE(key) << "a key picture comes over the data channel before use_direct";
  EXPECT_EQ(
      offering->NextText(R"({"t":"path")", 5s).value_or(""),
      fmt::format(R"({{"t":"path","stream_id":"{}","op":"direct","token":"{}"}})", sid, token));
  // The viewer confirms: the relay is handed over, closed normally.
  direct.Send("path", {{"op", std::string("direct_ready")}});
  EXPECT_TRUE(relay->conn->WaitEnded(5s));
  EXPECT_EQ(relay->conn->ClientCloseCode(), 1000);
  // The screen stands still, so a new picture comes when the viewer asks for a key picture
  // (at most one a second is asked of the helper).
  std::optional<screenproto::Message> later;
  for (int ask = 0; ask < 20 && !later; ++ask) {
    direct.Send("want",
                {{"max_width", int64_t{1920}}, {"max_height", int64_t{1080}}, {"keyframe", true}});
    later = direct.NextNamed("video", 500ms);
  }
  ASSERT_TRUE(later) << direct.Violation() << Logs();
  EXPECT_EQ(later->Bool("key"), true);
  EXPECT_FALSE(later->Data().empty());
}

TEST_F(OwnCapture, AsTheServicePicturesReachTheViewerAndMoveToTheDirectPath) {
  StartService();
  Watch();
}

TEST_F(OwnCapture, WithNoCapabilityAtAllTheConnectorStillServesTheScreen) {
  StartBare();
  Watch();
  const std::string status = Slurp("/proc/" + std::to_string(bare_) + "/status");
  EXPECT_NE(status.find("CapPrm:\t0000000000000000"), std::string::npos) << status;
  EXPECT_NE(status.find("CapBnd:\t0000000000000000"), std::string::npos) << status;
}

}  // namespace
}  // namespace velmora

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
