// The real velmora-connect run in the foreground, as root with no capability at all, in a private
// mount namespace whose /var/lib holds this test's state folder, against the fake link server
// on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "cmd/velmora-connect/process_testkit.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/layout.h"
#include "internal/store/secrets.h"
#include "tests/linkserver/linkserver.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using connect::testkit::DropEveryCapability;
using connect::testkit::Eventually;
using connect::testkit::Slurp;

const std::string kDeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";

// Counts the occurrences of needle.
int Count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The program runs as root with no capability at all.
class ConnectorRun : public connect::testkit::PrivateStateTest {
 protected:
  ConnectorRun() : PrivateStateTest("velmora-connect-run-") {}

  void TearDown() override {
    PrivateStateTest::TearDown();
    if (manager_ >= 0) ::close(manager_);
  }

  // A linked computer: the server, a device id, a key and a screen password.
  void Link(bool paused = false) {
    store::Config config;
    config.Server = server_.Server();
    config.Target = "127.0.0.1:5900";
    config.DeviceID = kDeviceID;
    config.Paused = paused;
    ASSERT_TRUE(store::SaveConfig(layout_, config));
    ASSERT_TRUE(store::CreateKey(layout_));
    ASSERT_TRUE(store::SaveScreenPassword(layout_, "secret12"));
  }

  void Start(std::map<std::string, std::string> env = {}) {
    const std::string errors = (root_ / "stderr").string();
    int ends[2] = {-1, -1};
    if (env.contains("service")) {
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
      manager_ = ends[0];
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(errors.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      ::dup2(fd, 2);
      ::unsetenv("VELMORA_SERVICE_NAME");
      ::unsetenv("VELMORA_SERVICE_FD");
      if (ends[1] >= 0) {
        // Started as the service: the manager's end is inherited.
        const int manager = ::fcntl(ends[1], F_DUPFD, 3);
        ::setenv("VELMORA_SERVICE_NAME", "velmora-connect", 1);
        ::setenv("VELMORA_SERVICE_FD", std::to_string(manager).c_str(), 1);
        env.erase("service");
      }
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      ::unsetenv("LOGS_DIRECTORY");
      ::unsetenv("DISPLAY");
      DropEveryCapability();
      ::execl(CONNECT_PROGRAM, CONNECT_PROGRAM, "run", nullptr);
      ::_exit(127);
    }
    ASSERT_GT(pid_, 0);
    if (ends[1] >= 0) ::close(ends[1]);
  }

  // The next status line the program reports to the manager; "none" when it reported none.
  std::string Status(std::chrono::milliseconds limit = 10s) {
    struct pollfd wait {
      manager_, POLLIN, 0
    };
    if (::poll(&wait, 1, static_cast<int>(limit.count())) != 1) return "none";
    char line[128] = {};
    return ::recv(manager_, line, sizeof line - 1, 0) > 0 ? line : "none";
  }
  void Control(std::string_view word) {
    ASSERT_EQ(::send(manager_, word.data(), word.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(word.size()));
  }
  std::string Logged(std::string_view name) {
    return Slurp(layout_.Path("logs") + "/" + std::string(name));
  }

  std::string Errors() { return Slurp(root_ / "stderr"); }

  // True once the standard error holds the text.
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit = 10s) {
    return Eventually([&] { return Errors().find(text) != std::string::npos; }, limit);
  }

  // The exit code, -1 when the program did not end within the limit.
  int Wait(std::chrono::milliseconds limit = 15s) {
    std::optional<int> code;
    Eventually([&] { return (code = connect::testkit::Reap(pid_)).has_value(); }, limit);
    return code.value_or(-1);
  }

  int Stop() {
    ::kill(pid_, SIGTERM);
    return Wait();
  }

  bool Alive() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }

  std::optional<store::RunState> RunState() {
    auto state = store::LoadRunState(layout_);
    return state ? *state : std::nullopt;
  }

  bool WaitLink(std::string_view link, std::chrono::milliseconds limit = 10s) {
    return Eventually(
        [&] {
          auto state = RunState();
          return state && state->Link == link;
        },
        limit);
  }

  linkserver::LinkServer server_;
  int manager_ = -1;
};

TEST_F(ConnectorRun, ALinkedRunConnectsWritesItsStateAndStopsOnTermination) {
  Link();
  server_.AcceptControl();
  Start();
  auto control = server_.NextControl(15s);
  ASSERT_NE(control, nullptr) << Errors();
  const auto hello = control->NextText(R"({"t":"hello")", 10s);
  ASSERT_TRUE(hello) << Errors();
  EXPECT_NE(hello->find(R"("version":"1.75.0","os":"windows")"), std::string::npos) << *hello;
  ASSERT_TRUE(WaitLink("connected")) << Errors();
  EXPECT_EQ(RunState()->DeviceID, kDeviceID);

  // The program holds no capability, and still owns its folder and dials its server.
  const std::string status = Slurp("/proc/" + std::to_string(pid_) + "/status");
  for (const char* set :
       {"CapPrm:\t0000000000000000", "CapEff:\t0000000000000000", "CapBnd:\t0000000000000000"}) {
    EXPECT_NE(status.find(set), std::string::npos) << set << "\n" << status;
  }

  EXPECT_EQ(Stop(), 0) << Errors();
  const std::string errors = Errors();
  EXPECT_NE(errors.find("level=INFO msg=\"connector started\" version=1.75.0 protocol=1"),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("msg=\"link state\" link=connected cause=\"\" device_id=" + kDeviceID),
            std::string::npos)
      << errors;
  EXPECT_NE(errors.find("level=INFO msg=\"connector stopped\""), std::string::npos) << errors;
  EXPECT_EQ(RunState()->Link, "stopped");
}

TEST_F(ConnectorRun, AnUnknownDirectSwitchEndsTheRunWithExitOne) {
  Link();
  server_.AcceptControl();
  Start({{"VELMORA_DIRECT", "OFF"}});
  EXPECT_EQ(Wait(), 1) << Errors();
  EXPECT_NE(
      Errors().find(R"(level=ERROR msg="connector stopped with an error" )"
                    R"x(err="VELMORA_DIRECT=\"OFF\": only \"off\" is known (or leave it unset)")x"),
      std::string::npos)
      << Errors();
  EXPECT_TRUE(server_.Requests("/link/v1/control").empty());
}

TEST_F(ConnectorRun, TheDirectPathSwitchedOffStillLinks) {
  Link();
  server_.AcceptControl();
  Start({{"VELMORA_DIRECT", "off"}});
  ASSERT_TRUE(WaitLink("connected")) << Errors();
  EXPECT_EQ(Stop(), 0) << Errors();
}

TEST_F(ConnectorRun, NotLinkedAndNoKeyLogOnceAndWait) {
  struct Case {
    bool device_id;
    std::string line;
  };
  for (const Case& c :
       {Case{false, "this computer is not linked yet; waiting (run join to link it)"},
        Case{true,
             "this computer has no key (it was removed from the server, or never linked); "
             "waiting"}}) {
    store::Config config;
    config.Server = server_.Server();
    config.Target = "127.0.0.1:5900";
    config.DeviceID = c.device_id ? kDeviceID : "";
    ASSERT_TRUE(store::SaveConfig(layout_, config));
    Start();
    ASSERT_TRUE(WaitLog(c.line)) << Errors();
    std::this_thread::sleep_for(2500ms);  // more than one poll period
    EXPECT_TRUE(Alive());
    EXPECT_EQ(Count(Errors(), c.line), 1) << Errors();
    EXPECT_EQ(Stop(), 0) << Errors();
    EXPECT_TRUE(server_.Requests("/link/v1/control").empty());
  }
}

TEST_F(ConnectorRun, ARevocationDeletesTheKeysAndTheRunGoesOn) {
  Link();
  server_.RefuseControl(403, R"({"error":"revoked"})");
  Start();
  ASSERT_TRUE(WaitLink("revoked")) << Errors();
  EXPECT_EQ(RunState()->LastError, "revoked");
  EXPECT_FALSE(fs::exists(layout_.Path("device.key")));
  EXPECT_FALSE(fs::exists(layout_.Path("screen.key")));
  EXPECT_TRUE(fs::exists(layout_.Path("config.json")));
  std::this_thread::sleep_for(2500ms);  // the poll runs on a tunnel that has ended
  EXPECT_TRUE(Alive()) << Errors();
  EXPECT_EQ(server_.Requests("/link/v1/control").size(), 1u);
  EXPECT_EQ(Stop(), 0) << Errors();
  EXPECT_NE(Errors().find("level=WARN msg=\"this computer was removed from the server"),
            std::string::npos);
}

TEST_F(ConnectorRun, APauseInTheSettingsReachesTheServerWithinOnePoll) {
  Link();
  server_.AcceptControl();
  Start();
  auto control = server_.NextControl(15s);
  ASSERT_NE(control, nullptr) << Errors();
  ASSERT_TRUE(control->NextText(R"({"t":"hello")", 10s));
  ASSERT_TRUE(WaitLink("connected")) << Errors();

  auto config = store::LoadConfig(layout_);
  ASSERT_TRUE(config && *config);
  (*config)->Paused = true;
  ASSERT_TRUE(store::SaveConfig(layout_, **config));
  const auto saved = std::chrono::steady_clock::now();
  const auto status = control->NextText(R"({"t":"status")", 5s);
  ASSERT_TRUE(status) << Errors();
  EXPECT_NE(status->find(R"("paused":true)"), std::string::npos) << *status;
  EXPECT_LT(std::chrono::steady_clock::now() - saved, 3s) << "one poll period is 2 s";
  EXPECT_EQ(Stop(), 0) << Errors();
}

TEST_F(ConnectorRun, ADamagedStateFolderDoesNotStart) {
  std::ofstream(layout_.Path("config.json")) << "{\"server\": 7}";
  fs::permissions(layout_.Path("config.json"), fs::perms(0600));
  Start();
  EXPECT_EQ(Wait(), 1) << Errors();
  EXPECT_NE(Errors().find("level=ERROR msg=\"the connector will not start\" problem="),
            std::string::npos)
      << Errors();
}

TEST_F(ConnectorRun, AsTheServiceItReportsItsStatesAndStopsOnTheManagersStop) {
  Link();
  server_.AcceptControl();
  Start({{"service", ""}});
  EXPECT_EQ(Status(), "status start_pending none 0 0");
  EXPECT_EQ(Status(), "status running stop,shutdown 0 0");
  ASSERT_TRUE(WaitLink("connected")) << Logged("service.log");
  Control("interrogate");
  EXPECT_EQ(Status(), "status running stop,shutdown 0 0");
  Control("pause");  // not accepted: nothing changes and nothing is said
  EXPECT_EQ(Status(300ms), "none");
  EXPECT_TRUE(Alive());
  Control("stop");
  EXPECT_EQ(Status(), "status stop_pending none 10000 0");
  EXPECT_EQ(Status(), "status stopped none 0 0");
  EXPECT_EQ(Wait(), 0);
  const std::string service_log = Logged("service.log");
  EXPECT_NE(service_log.find("level=INFO msg=\"connector started\" version=1.75.0 service=true"),
            std::string::npos)
      << service_log;
  EXPECT_NE(service_log.find("level=INFO msg=\"connector stopped\""), std::string::npos);
  // The session log has the same events as JSON lines.
  EXPECT_NE(Logged("session.log").find(R"("msg":"link state")"), std::string::npos);
  EXPECT_EQ(Errors(), "") << "a service writes nothing to standard error";
}

TEST_F(ConnectorRun, AsTheServiceAFailedRunEndsWithExitOne) {
  // An unknown direct switch: the run loop returns before any stop.
  Link();
  Start({{"service", ""}, {"VELMORA_DIRECT", "on"}});
  EXPECT_EQ(Status(), "status start_pending none 0 0");
  EXPECT_EQ(Status(), "status running stop,shutdown 0 0");
  EXPECT_EQ(Status(), "status stopped none 0 1");
  EXPECT_EQ(Wait(), 1) << Errors();
  EXPECT_NE(Logged("service.log")
                .find("level=ERROR msg=\"connector stopped by itself\" "
                      "err=\"VELMORA_DIRECT=\\\"on\\\""),
            std::string::npos)
      << Logged("service.log");
}

TEST_F(ConnectorRun, AsTheServiceADamagedStateFolderEndsAtOnceWithNothingLogged) {
  Link();
  // Others may read the folder: it fails its checks.
  fs::permissions(layout_.Dir, fs::perms(0755));
  Start({{"service", ""}});
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(Status(100ms), "none");
  EXPECT_FALSE(fs::exists(layout_.Path("logs") + "/service.log"));
  EXPECT_EQ(Errors(), "");
}

TEST_F(ConnectorRun, AsTheServiceAProblemInTheSummaryIsLoggedAndEndsTheStart) {
  std::ofstream(layout_.Path("config.json")) << "{\"server\": 7}";
  fs::permissions(layout_.Path("config.json"), fs::perms(0600));
  Start({{"service", ""}});
  EXPECT_EQ(Wait(), 1);
  EXPECT_EQ(Status(100ms), "none");
  EXPECT_NE(Logged("service.log").find("level=ERROR msg=\"the connector will not start\" problem="),
            std::string::npos)
      << Logged("service.log");
}

}  // namespace
}  // namespace velmora
