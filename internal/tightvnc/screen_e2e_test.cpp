// The screen server set up for real in private namespaces: the service manager, the installer
// and the server's service as real processes, x11vnc on a private Xvfb as the console's display,
// and an RFB client that signs in with the screen password the connector stored.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/base/fd_posix.h"
#include "internal/screen/screen.h"
#include "internal/service/manager.h"
#include "internal/store/secrets.h"
#include "internal/tightvnc/setup.h"
#include "internal/vncpass/vncpass.h"
#include "standin/velmora-svcmgr/sandbox.h"
#include "tests/testkit/spawn_args.h"

namespace velmora::tightvnc {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using svcmgr::testing::Sandbox;

constexpr std::string_view kProduct = "{6C1D2A40-0B7E-4C55-9D3F-8E2A1B0C9D7E}";

// Reads exactly n bytes within a few seconds; fewer when the peer stops or stays silent.
std::string ReadSome(int fd, std::size_t n, std::chrono::milliseconds within = 5000ms) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, n - out.size()));
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

base::Fd Dial(std::uint16_t port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return base::Fd();
  }
  return fd;
}

// The RFB banner on the port within the time.
bool Answers(std::uint16_t port, std::chrono::milliseconds within = 20000ms) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < deadline) {
    base::Fd fd = Dial(port);
    if (fd.Get() >= 0 && ReadSome(fd.Get(), 12, 2000ms).starts_with("RFB 003.")) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Signs in as an RFB 3.8 client: "ok", or what went wrong.
std::string SignIn(std::string_view password, std::uint16_t port = 5900) {
  base::Fd fd = Dial(port);
  if (fd.Get() < 0) return "no connection";
  if (!ReadSome(fd.Get(), 12).starts_with("RFB ")) return "no banner";
  const std::string version = "RFB 003.008\n";
  if (::write(fd.Get(), version.data(), version.size()) != 12) return "write";
  const std::string count = ReadSome(fd.Get(), 1);
  if (count.size() != 1 || count[0] == 0) return "no security types";
  const std::string types = ReadSome(fd.Get(), static_cast<unsigned char>(count[0]));
  if (types.find('\x02') == std::string::npos) return "no VNC authentication";
  if (::write(fd.Get(), "\x02", 1) != 1) return "write";
  const std::string challenge = ReadSome(fd.Get(), 16);
  if (challenge.size() != 16) return "no challenge";
  std::array<std::uint8_t, 16> bytes{};
  std::copy(challenge.begin(), challenge.end(), bytes.begin());
  const auto answer = vncpass::Answer(bytes, password);
  if (!answer) return answer.error().Message();
  if (::write(fd.Get(), answer->data(), answer->size()) != 16) return "write";
  const std::string result = ReadSome(fd.Get(), 4);
  if (result == std::string(4, '\0')) return "ok";
  return result.size() == 4 ? "refused" : "no result";
}

class ScreenServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!svcmgr::testing::InPrivateNamespaces()) {
      GTEST_SKIP() << "needs root for the private namespaces the service manager runs in";
    }
    auto sandbox = Sandbox::Make({.program = SVCMGR_PROGRAM});
    ASSERT_TRUE(sandbox) << sandbox.error().Message();
    sandbox_ = std::move(*sandbox);
    ASSERT_TRUE(sandbox_->StartManager()) << sandbox_->ManagerLog();
    StartDisplay();
    // The installer in the system folder, as the platform has it.
    fs::create_directories(fs::path(kInstallerPath).parent_path());
    fs::copy_file(MSIEXEC_PROGRAM, kInstallerPath);
    layout_.Dir = Sandbox::Scratch() + "/state";
    ASSERT_TRUE(layout_.CreatePrivateDir());
  }

  void StartDisplay() {
    std::array<int, 2> fds{};
    ASSERT_EQ(::pipe(fds.data()), 0);
    testkit::SpawnArgs args({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten",
                             "tcp", "-screen", "0", "640x480x24"});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&xvfb_, args.Path(), &actions, nullptr, args.Argv(), args.Env()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start";
    // The console: logind's record of the active session of seat0 and its display.
    fs::create_directories("/run/systemd/seats");
    fs::create_directories("/run/systemd/sessions");
    std::ofstream("/run/systemd/seats/seat0") << "IS_SEAT0=1\nACTIVE=7\n";
    std::ofstream("/run/systemd/sessions/7")
        << "USER=nobody\nCLASS=user\nDISPLAY=:" << number << "\n";
  }

  // A package description of the server for the installer.
  std::string Package(std::string_view extra = "") {
    const std::string path = Sandbox::Scratch() + "/tightvnc.msi";
    std::ofstream(path) << "product=" << kProduct << "\nupgrade=" << kUpgradeCode
                        << "\nprogram=" << VNCSERVER_PROGRAM << "\n"
                        << extra;
    return path;
  }

  // The install command's screen steps, in its order.
  void Install(const std::string& package) {
    ASSERT_TRUE(ensureScreen(layout_, false)) << "first setup";
    const auto installed = InstallMSI(package);
    ASSERT_TRUE(installed) << installed.error().Message() << "\n" << sandbox_->ManagerLog();
    ASSERT_TRUE(RecordProduct());
    ASSERT_TRUE(Inspect().connectors);
    ASSERT_TRUE(ServiceRunning().exists);
    const auto restarted = Restart();
    ASSERT_TRUE(restarted) << restarted.error().Message() << "\n" << sandbox_->ManagerLog();
  }

  std::uint32_t ServerPid() {
    auto manager = service::ServiceManager::Connect();
    if (!manager) return 0;
    auto svc = manager->Open(kServiceName);
    if (!svc) return 0;
    const auto status = svc->Query();
    return status && status->state == service::kStateRunning ? status->process_id : 0;
  }

  std::string Password() {
    auto password = store::LoadScreenPassword(layout_);
    return password ? std::string(password->View()) : std::string();
  }

  // The listeners on port 5900 off the loopback address, in their text form; "unreadable" when
  // the tables cannot be read, and "none" when nothing listens at all.
  static std::string Exposure() {
    const auto listeners = screen::Listeners(5900);
    if (!listeners) return "unreadable";
    if (listeners->empty()) return "none";
    std::string out;
    for (const screen::Listener& l : screen::Exposed(*listeners)) {
      out += (out.empty() ? "" : ", ") + screen::String(l);
    }
    return out;
  }

  std::unique_ptr<Sandbox> sandbox_;
  store::Layout layout_;
  pid_t xvfb_ = -1;
};

TEST_F(ScreenServer, TheInstalledServerTakesTheStoredPasswordOnTheLoopbackAddressOnly) {
  Install(Package());
  const std::string password = Password();
  ASSERT_EQ(password.size(), 8U);
  ASSERT_TRUE(Answers(5900)) << sandbox_->ManagerLog();
  EXPECT_EQ(Exposure(), "");
  EXPECT_EQ(SignIn(password), "ok");
  EXPECT_EQ(SignIn("wrong123"), "refused");
  EXPECT_TRUE(CheckKey(password).empty());
  const ServiceState state = ServiceRunning();
  EXPECT_TRUE(state.exists && state.running && state.automatic && !state.error);

  // A stored password is kept and the server goes on running as it is.
  const std::uint32_t before = ServerPid();
  ASSERT_NE(before, 0U);
  ASSERT_TRUE(ensureScreen(layout_, false));
  EXPECT_EQ(Password(), password);
  EXPECT_EQ(ServerPid(), before);
  EXPECT_TRUE(CheckKey(password).empty());

  // Without one, a new password is made and the server restarted with it.
  ASSERT_TRUE(store::DeleteScreenPassword(layout_));
  ASSERT_TRUE(ensureScreen(layout_, false));
  const std::string fresh = Password();
  ASSERT_EQ(fresh.size(), 8U);
  EXPECT_NE(fresh, password);
  ASSERT_TRUE(Answers(5900));
  const std::uint32_t after = ServerPid();
  EXPECT_NE(after, 0U);
  EXPECT_NE(after, before);
  EXPECT_EQ(SignIn(fresh), "ok");

  // Someone without administrator rights learns only that.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    ::_exit(CheckKey(fresh) == std::vector<std::string>{"the TightVNC settings cannot be read: "
                                                        "access denied (run as administrator)"}
                ? 0
                : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // Removal takes the package, its service and the settings.
  ASSERT_TRUE(UninstallMSI());
  ASSERT_TRUE(Remove());
  EXPECT_EQ(Inspect(), Inspection{});
  EXPECT_FALSE(Answers(5900, 1000ms));
}

TEST_F(ScreenServer, ThePackagesFaultsShowAsTheInstallWouldMeetThem) {
  Install(Package("fault=exposed\n"));
  ASSERT_TRUE(Answers(5900));
  EXPECT_NE(Exposure().find("0.0.0.0:5900"), std::string::npos) << Exposure();
  EXPECT_EQ(SignIn(Password()), "ok");
  ASSERT_TRUE(UninstallMSI());

  Install(Package("fault=silent\n"));
  base::Fd fd = Dial(5900);
  ASSERT_GE(fd.Get(), 0) << "the port is not taken\n" << sandbox_->ManagerLog();
  EXPECT_EQ(ReadSome(fd.Get(), 12, 1500ms), "") << "a silent server answers nothing";
}

TEST_F(ScreenServer, TheInstallersScriptedFailureInstallsNothing) {
  ASSERT_TRUE(ensureScreen(layout_, false));
  const auto failed = InstallMSI(Package("exit=1603\n"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "msiexec /i failed with code 1603 (Windows Installer)");
  EXPECT_FALSE(ServiceRunning().exists);
  EXPECT_EQ(ProductCode(), std::string());
  ASSERT_TRUE(InstallMSI(Package("exit=3010\n")));
  EXPECT_EQ(ProductCode(), std::string(kProduct));
}

TEST_F(ScreenServer, TheServiceAsTheChecksSeeItAndAStopThatNeverComes) {
  auto manager = service::ServiceManager::Connect();
  ASSERT_TRUE(manager);
  service::ServiceConfig config;
  config.start_type = service::kStartDemand;
  // Running, but it never reads a control.
  config.command_line = std::string(FAKE_SERVICE) + " report:running sleep:20000";
  auto svc = manager->Create(kServiceName, config);
  ASSERT_TRUE(svc) << svc.error().Message();
  ServiceState state = ServiceRunning();
  EXPECT_TRUE(state.exists && !state.running && !state.automatic && !state.error);
  ASSERT_TRUE(svc->Start());
  state = ServiceRunning();
  EXPECT_TRUE(state.exists && state.running && !state.automatic && !state.error);

  Platform platform;
  platform.stop_timeout = 600ms;
  platform.stop_poll = 50ms;
  const auto restarted = Restart(platform);
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().Message(), "tvnserver did not stop within 600ms");
}

}  // namespace
}  // namespace velmora::tightvnc

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
