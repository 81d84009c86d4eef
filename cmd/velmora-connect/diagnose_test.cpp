// diagnose's whole report, text and JSON, against goldens: a state folder of the test's own, the
// fake link server on loopback (behind the test CA, or a proxy), the screen port of a private
// network namespace, and the service manager's answers given by the test.
//
// Set VELMORA_UPDATE_GOLDENS=1 to write the goldens instead of comparing.
#include "cmd/velmora-connect/diagnose.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "internal/base/clock.h"
#include "internal/base/fd_posix.h"
#include "internal/screen/screen.h"
#include "internal/store/causes.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"
#include "standin/velmora-svcmgr/sandbox.h"
#include "tests/linkserver/linkserver.h"
#include "tests/testkit/connect_proxy.h"
#include "tests/testkit/fake_server.h"
#include "tests/testkit/run.h"
#include "tests/testkit/test_ca.h"

namespace velmora::connect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kDeviceID = "d_AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kPassword = "Pa55word";
// 2026-12-16T05:44:37Z, a Wednesday.
const base::Clock::WallTime kNow{std::chrono::seconds(1797399877)};
const std::string kInfo = R"({"protocols":[1],"min_connector":"1.0.0"})";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A listening socket on a fixed port of the namespace (v6only for an IPv6 address).
base::Fd ListenOn(const std::string& address, std::uint16_t port) {
  const bool v6 = address.find(':') != std::string::npos;
  base::Fd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t size = 0;
  if (v6) {
    ::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    size = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    size = sizeof *a;
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&storage), size) != 0 ||
      ::listen(fd.Get(), 4) != 0) {
    return base::Fd();
  }
  return fd;
}

service::ServiceProps Props(std::string active, std::string start) {
  service::ServiceProps props;
  props.installed = true;
  props.properties = {{"ActiveState", std::move(active)}, {"UnitFileState", std::move(start)}};
  return props;
}

// A computer where everything passes; each case changes what it is about.
class Diagnose : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!svcmgr::testing::InPrivateNamespaces()) {
      GTEST_SKIP() << "needs root for a private network namespace, so that the screen port "
                      "holds only the test's listeners";
    }
    std::string root = ::testing::TempDir() + "velmora-diagnose-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    root_ = root;
    a_.layout.Dir = root_ + "/velmora-connect";
    a_.isRoot = true;
    a_.version = "1.75.0";
    a_.clock = clock_;
    a_.tls = net::TlsSettings{ca_.pem()};
    a_.lookupHost = [](const base::Context&,
                       std::string host) -> base::Task<base::Result<std::vector<std::string>>> {
      co_return base::Fail("no name server here: {}", host);
    };
    a_.unitProps = [this] { return props_; };
    a_.probeScreen = [this](const base::Context&, std::string) -> base::Task<screen::Kind> {
      co_return answer_;
    };
    sys_.launcherInstalled = [this] { return launcherInstalled_; };
    sys_.launcherRunning = [] { return service::LauncherState{true, 42}; };
    sys_.vncService = [] { return tightvnc::ServiceState{true, true, true, std::nullopt}; };
    sys_.vncCheckKey = [](std::string_view screen) {
      return screen == kPassword ? std::vector<std::string>{}
                                 : std::vector<std::string>{
                                       "the screen password of TightVNC is "
                                       "not the connector's"};
    };
    server_.emplace(ca_.IssueLoopback());
    Info({.body = kInfo});
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  std::string Server() const { return "https://localhost:" + std::to_string(server_->port()); }
  void Info(testkit::ScriptedAnswer answer, std::chrono::seconds skew = 0s) {
    if (!answer.date) answer.date = linkserver::HttpDate(kNow + skew);
    server_->Answer("/link/v1/info", std::move(answer));
  }

  // A linked computer, connected.
  void Linked() {
    ASSERT_TRUE(a_.layout.CreatePrivateDir());
    store::Config config;
    config.Server = Server();
    config.Target = "127.0.0.1:5900";
    config.DeviceID = kDeviceID;
    ASSERT_TRUE(store::SaveConfig(a_.layout, config));
    const base::Secret seed(std::string_view("0123456789abcdef0123456789abcdef"));
    ASSERT_TRUE(store::SaveKey(a_.layout, seed));
    ASSERT_TRUE(store::SaveScreenPassword(a_.layout, kPassword));
    ASSERT_TRUE(store::SaveRunState(
        a_.layout, {"connected", kDeviceID, "", std::chrono::system_clock::to_time_t(kNow) - 60}));
  }

  diagReport Run() {
    boost::asio::io_context io;
    const auto ctx = base::Context::Background(io.get_executor());
    return testkit::RunTask(io, runDiagnose(ctx, a_, sys_));
  }

  // The text and JSON forms against NAME.txt and NAME.json, with the test's own folder and
  // ports written as words.
  void Golden(const std::string& name, const diagReport& report) {
    std::ostringstream text;
    printDiagnose(text, report);
    std::ostringstream json;
    ASSERT_TRUE(writeDiagnoseJSON(json, report));
    for (auto [suffix, body] : {std::pair{".txt", text.str()}, std::pair{".json", json.str()}}) {
      ReplaceAll(body, root_, "ROOT");
      ReplaceAll(body, ":" + std::to_string(server_->port()), ":SERVERPORT");
      if (proxy_) ReplaceAll(body, ":" + std::to_string(proxy_->port()), ":PROXYPORT");
      const std::string path = std::string(DIAGNOSE_GOLDENS) + "/" + name + suffix;
      if (std::getenv("VELMORA_UPDATE_GOLDENS") != nullptr) {
        std::ofstream(path, std::ios::binary) << body;
        continue;
      }
      EXPECT_EQ(body, ReadFile(path)) << path;
    }
  }

  std::string root_;
  testkit::TestCa ca_;
  std::optional<testkit::FakeServer> server_;
  std::optional<testkit::ConnectProxy> proxy_;
  std::shared_ptr<base::FakeClock> clock_ = std::make_shared<base::FakeClock>(kNow);
  app a_;
  diagSystem sys_;
  service::ServiceProps props_ = Props("active", "enabled");
  screen::Kind answer_ = screen::Kind::Vnc;
  bool launcherInstalled_ = true;
};

TEST_F(Diagnose, EveryCheckPassed) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  const diagReport report = Run();
  EXPECT_TRUE(report.OK);
  EXPECT_EQ(report.Checks.size(), 18u);
  Golden("all_passed", report);
}

TEST_F(Diagnose, NotElevatedReportsOnlyTheRights) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  a_.isRoot = false;
  const diagReport report = Run();
  EXPECT_FALSE(report.OK);
  EXPECT_TRUE(server_->Requests().empty());
  Golden("not_elevated", report);
}

TEST_F(Diagnose, NoStateFolderStillChecksTheDefaultServer) {
  a_.def = Server();
  const diagReport report = Run();
  EXPECT_EQ(report.Checks.size(), 18u);
  EXPECT_TRUE(report.Passed("server"));
  Golden("no_state_folder", report);
}

TEST_F(Diagnose, ADamagedConfigWithAGoodKey) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  ASSERT_TRUE(a_.layout.Write(store::kConfigFile, std::string_view("{\"server\":")));
  a_.def = Server();
  Golden("damaged_config", Run());
}

TEST_F(Diagnose, RevokedWithTheKeyDeleted) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  ASSERT_TRUE(store::DeleteKey(a_.layout));
  ASSERT_TRUE(store::SaveRunState(a_.layout, {"revoked", kDeviceID, "revoked", 1797399800}));
  Golden("revoked", Run());
}

TEST_F(Diagnose, TheServiceOnManualAndStopped) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  props_ = Props("inactive", "manual");
  Golden("service_manual_stopped", Run());
}

TEST_F(Diagnose, TheServiceStartPending) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  props_ = Props("activating", "enabled");
  Golden("service_start_pending", Run());
}

TEST_F(Diagnose, TheScreenServerOnEveryAddress) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  const base::Fd v4 = ListenOn("0.0.0.0", 5900);
  const base::Fd v6 = ListenOn("::", 5900);
  ASSERT_TRUE(v4.Get() >= 0 && v6.Get() >= 0);
  Golden("screen_every_address", Run());
}

TEST_F(Diagnose, APackageWithoutTheLauncherNeverPassesEveryCheck) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  launcherInstalled_ = false;
  const diagReport report = Run();
  EXPECT_FALSE(report.OK);
  Golden("without_launcher", report);
}

TEST_F(Diagnose, TheClockUpTo120SecondsOffPassesAndNamesTheLimit) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  Info({.body = kInfo}, -120s);
  Golden("clock_120s", Run());
}

TEST_F(Diagnose, TheClock121SecondsOffFails) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  Info({.body = kInfo}, 121s);
  Golden("clock_121s", Run());
}

TEST_F(Diagnose, TheServerAnswers503) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  Info({.status = 503, .body = "{}"});
  Golden("server_503", Run());
}

TEST_F(Diagnose, TheServerAnswersARedirect) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  Info({.status = 302, .body = "{}", .headers = {{"Location", "https://localhost:1/"}}});
  Golden("server_redirect", Run());
}

TEST_F(Diagnose, TheServerAnswers426) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  Info({.status = 426, .body = R"({"error":"update_needed"})"});
  Golden("server_426", Run());
}

TEST_F(Diagnose, TheLinkAsTheServiceRecordedIt) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  const std::string retries =
      " | Fix the failed checks above; the connector retries by itself within a minute "
      "(velmora-connect status shows it).";
  const struct {
    std::optional<store::RunState> run;
    std::string line;
  } cases[] = {
      {std::nullopt, "control fail the service has not recorded a link yet" + retries},
      {store::RunState{"connected", "d_BBBBBBBBBBBBBBBBBBBBBA", "", 1},
       "control fail the service has not recorded a link yet" + retries},
      {store::RunState{"turned_off", kDeviceID, "", 1},
       "control fail turned off on this device: the connection is closed on purpose | Turn it "
       "on: set \"off\" to false in " +
           a_.layout.Path("config.json") + " (as administrator)"},
      {store::RunState{"update_needed", kDeviceID, "", 1},
       "control fail " + store::CauseSentence("update_needed") +
           " | Install the newest connector from the panel."},
      {store::RunState{"offline", kDeviceID, "unauthorized", 1},
       "control fail The server did not accept this computer's key. | The server does not "
       "accept this computer's key: remove the computer in the panel and link it again with a "
       "new code."},
      {store::RunState{"offline", kDeviceID, "connection_lost", 1},
       "control fail offline: The connection to the server was lost." + retries},
      {store::RunState{"connecting", kDeviceID, "", 1}, "control fail connecting" + retries},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(a_.layout.Remove(store::kStateFile));
    if (c.run) {
      ASSERT_TRUE(store::SaveRunState(a_.layout, *c.run));
    }
    const diagReport report = Run();
    const auto control = std::ranges::find(report.Checks, "control", &diagCheck::Name);
    ASSERT_NE(control, report.Checks.end());
    EXPECT_EQ(control->Name + " " + control->Status + " " + control->Detail + " | " + control->Next,
              c.line);
  }
}

TEST_F(Diagnose, AProxyWhoseServerCertificateIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Linked());
  const testkit::TestCa other("another authority");
  server_.emplace(other.IssueLoopback());
  Info({.body = kInfo});
  // The test's proxy takes addresses only, so the server is named by its address.
  store::Config config = **store::LoadConfig(a_.layout);
  config.Server = "https://127.0.0.1:" + std::to_string(server_->port());
  ASSERT_TRUE(store::SaveConfig(a_.layout, config));
  proxy_.emplace();
  ASSERT_TRUE(store::SaveProxy(a_.layout, proxy_->Url()));
  const diagReport report = Run();
  EXPECT_EQ(proxy_->Tunnels(), 1);
  Golden("proxy_certificate_refused", report);
}

// The five network checks alone, for the ways an address or an answer can go wrong.
class DiagnoseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      ::unsetenv(name);
    }
    std::string root = ::testing::TempDir() + "velmora-diagnose-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    root_ = root;
    a_.layout.Dir = root_ + "/velmora-connect";
    ASSERT_TRUE(a_.layout.CreatePrivateDir());
    a_.version = "1.75.0";
    a_.clock = std::make_shared<base::FakeClock>(kNow);
    a_.tls = net::TlsSettings{ca_.pem()};
    a_.lookupHost = [this](const base::Context&,
                           std::string host) -> base::Task<base::Result<std::vector<std::string>>> {
      looked_up_.push_back(host);
      if (host == "link.example") co_return std::vector<std::string>{"127.0.0.1"};
      co_return base::Fail("no such name: {}", host);
    };
    server_.emplace(ca_.IssueLoopback());
    server_->Answer("/link/v1/info", {.body = kInfo, .date = linkserver::HttpDate(kNow)});
  }
  void TearDown() override {
    std::error_code ignored;
    if (!root_.empty()) fs::remove_all(root_, ignored);
  }

  // The five checks as "name status detail | next", one a line.
  std::string Run(std::string server) {
    diagReport report;
    boost::asio::io_context io;
    const auto ctx = base::Context::Background(io.get_executor());
    testkit::RunTask(io, [&]() -> base::Task<bool> {
      auto checking = diagnoseServer(ctx, report, server, a_);
      co_await std::move(checking);
      co_return true;
    }());
    std::string lines;
    for (const diagCheck& c : report.Checks) {
      lines += c.Name + " " + c.Status + " " + c.Detail + (c.Next.empty() ? "" : " | " + c.Next);
      lines += "\n";
    }
    ReplaceAll(lines, std::to_string(server_->port()), "PORT");
    return lines;
  }
  std::string Port() const { return std::to_string(server_->port()); }

  std::string root_;
  testkit::TestCa ca_;
  std::optional<testkit::FakeServer> server_;
  app a_;
  std::vector<std::string> looked_up_;
};

constexpr std::string_view kSetServer =
    "Set the server: run the installer again and fill in Server, or: velmora-connect server set "
    "https://your.server (as administrator).";

TEST_F(DiagnoseServer, AddressesThatAreNeverDialled) {
  const std::string set = " | " + std::string(kSetServer) + "\n";
  EXPECT_EQ(Run(""), "dns fail no server is set and this build has none" + set +
                         "tcp skip not checked: no server\ntls skip not checked: no server\n"
                         "server skip not checked: no server\nclock skip not checked: no server\n");
  for (const std::string server : {"http://link.example", "http://10.1.2.3:8080"}) {
    EXPECT_EQ(Run(server), "dns fail plain http to a host that is not this computer is never used" +
                               set +
                               "tcp skip not checked: the address is refused\n"
                               "tls skip not checked: the address is refused\n"
                               "server skip not checked: the address is refused\n"
                               "clock skip not checked: the address is refused\n")
        << server;
  }
  EXPECT_TRUE(looked_up_.empty());
  EXPECT_TRUE(server_->Requests().empty());
}

TEST_F(DiagnoseServer, ADamagedProxyFileDialsNothing) {
  ASSERT_TRUE(a_.layout.Write(store::kProxyFile, std::string_view("ftp://nowhere\n")));
  const std::string lines = Run("https://localhost:" + Port());
  EXPECT_TRUE(lines.starts_with("dns fail ")) << lines;
  EXPECT_NE(lines.find("proxy.url is damaged"), std::string::npos) << lines;
  EXPECT_NE(lines.find(" | Check the proxy (velmora-connect proxy show (in a terminal opened as "
                       "administrator))"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("clock skip not checked: the proxy setting cannot be read\n"),
            std::string::npos);
  EXPECT_EQ(server_->Connections(), 0);
}

TEST_F(DiagnoseServer, AProxyIsShownWithoutItsLogin) {
  ASSERT_TRUE(store::SaveProxy(a_.layout, "http://alice:s3cret@127.0.0.1:1"));
  diagReport report;
  boost::asio::io_context io;
  const auto ctx = base::Context::Background(io.get_executor());
  testkit::RunTask(io, [&]() -> base::Task<bool> {
    auto checking = diagnoseServer(ctx, report, "https://localhost:" + Port(), a_);
    co_await std::move(checking);
    co_return true;
  }());
  EXPECT_EQ(report.Proxy, "http://127.0.0.1:1");
  std::ostringstream json;
  ASSERT_TRUE(writeDiagnoseJSON(json, report));
  EXPECT_EQ(json.str().find("s3cret"), std::string::npos) << json.str();
  EXPECT_EQ(json.str().find("alice"), std::string::npos) << json.str();
  ASSERT_GE(report.Checks.size(), 2u);
  EXPECT_EQ(report.Checks[1].Detail, "the proxy 127.0.0.1:1: the connection was refused");
}

TEST_F(DiagnoseServer, NamesLoopbackAndRefusals) {
  EXPECT_EQ(Run("https://[::1]:1"),
            "dns ok ::1 needs no lookup\n"
            "tcp fail [::1]:1: the connection was refused | Check that this computer can reach "
            "the internet; a firewall or proxy may block the server's port.\n"
            "tls skip not checked: no connection\nserver skip not checked: no connection\n"
            "clock skip not checked: no connection\n");
  EXPECT_EQ(Run("https://nowhere.example"),
            "dns fail nowhere.example: the name could not be found | Check this computer's "
            "internet connection and DNS, and that the server address is right (velmora-connect "
            "server show).\n"
            "tcp skip not checked: the name was not found\ntls skip not checked: the name was not "
            "found\nserver skip not checked: the name was not found\n"
            "clock skip not checked: the name was not found\n");
  // A name whose address answers with a certificate for another name: verified, refused.
  EXPECT_EQ(Run("https://link.example:" + Port()),
            "dns ok link.example has 1 address(es)\n"
            "tcp ok link.example:PORT accepts connections\n"
            "tls fail its certificate is not valid for this address or not trusted | Check this "
            "computer's date and time and the server address; if it is your own server, fix its "
            "certificate.\n"
            "server skip not checked: TLS failed\nclock skip not checked: TLS failed\n");
}

TEST_F(DiagnoseServer, AnswersTheServerGives) {
  const std::string head =
      "dns ok localhost needs no lookup\ntcp ok 127.0.0.1:PORT accepts connections\n"
      "tls ok certificate valid for localhost\n";
  const std::string notLink =
      " | Check the server address (velmora-connect server show): it does not answer as an "
      "velmora server.\n";
  // A newer minimum version: refused, and the clock still read from that answer.
  server_->Answer("/link/v1/info", {.body = R"({"protocols":[1],"min_connector":"2.0.0"})",
                                    .date = linkserver::HttpDate(kNow + 3725s)});
  EXPECT_EQ(Run("https://localhost:" + Port()),
            head +
                "server fail it does not accept this connector (version 1.75.0, protocol 1) | "
                "Install the newest connector from the panel.\n"
                "clock fail this computer's clock is 1h2m5s away from the server's | Turn on "
                "automatic time: Settings, Time & language, Date & time, Set time "
                "automatically.\n");
  // An answer without a date.
  server_->Answer("/link/v1/info", {.body = kInfo});
  EXPECT_EQ(Run("https://localhost:" + Port()),
            head +
                "server ok an velmora link server; protocol 1 and version 1.75.0 accepted\n"
                "clock fail the server's answer has no time" +
                notLink);
  // Not the link protocol at all.
  server_->Answer("/link/v1/info", {.body = R"({"hello":1})", .date = linkserver::HttpDate(kNow)});
  EXPECT_EQ(Run("https://localhost:" + Port()),
            head + "server fail its answer is not the link protocol's" + notLink +
                "clock ok within 2m0s of the server's\n");
  // A build without a release version.
  a_.version = "1.75";
  EXPECT_EQ(Run("https://localhost:" + Port()),
            head +
                "server fail this build has no release version | Install the newest connector "
                "from the panel.\n"
                "clock skip not checked: no answer\n");
}

std::string Lines(const diagReport& report) {
  std::string lines;
  for (const diagCheck& c : report.Checks) {
    lines += c.Name + " " + c.Status + " " + c.Detail + (c.Next.empty() ? "" : " | " + c.Next);
    lines += "\n";
  }
  return lines;
}

TEST(DiagnoseLocal, TheServiceManagersAnswers) {
  const std::string start =
      " | Start it: sc.exe start velmora-connect (as administrator); if it stops again, read the "
      "end of the service log named above (service.log next to it).\n";
  service::ServiceProps weird = Props("", "enabled\x1b[2J");
  const struct {
    service::ServiceProps props;
    bool running;
    std::string lines;
  } cases[] = {
      {{false, {}, base::Error("no manager")},
       false,
       "service-enabled fail the service manager could not be asked" + start +
           "service-active skip not checked: the service manager could not be asked\n"},
      {{true, {}, base::Error("the state cannot be read")},
       false,
       "service-enabled fail the service manager could not be asked" + start +
           "service-active skip not checked: the service manager could not be asked\n"},
      {{},
       false,
       "service-enabled fail the service is not installed | Install the connector: run the "
       "velmora installer again.\nservice-active skip not checked: not installed\n"},
      {weird, false,
       "service-enabled fail does not start at boot (enabled?[2J) | Run the velmora installer "
       "again (it sets the service to start at boot).\nservice-active fail not running (unknown)" +
           start},
      {Props("active", "disabled"), true,
       "service-enabled fail does not start at boot (disabled) | Run the velmora installer again "
       "(it sets the service to start at boot).\nservice-active ok running\n"},
  };
  for (const auto& c : cases) {
    app a;
    a.unitProps = [&c] { return c.props; };
    diagReport report;
    EXPECT_EQ(diagnoseService(report, a), c.running) << c.lines;
    EXPECT_EQ(Lines(report), c.lines);
  }
}

TEST(DiagnoseLocal, TheScreenServersServiceAndSettings) {
  std::string root = ::testing::TempDir() + "velmora-diagnose-XXXXXX";
  ASSERT_NE(::mkdtemp(root.data()), nullptr);
  app a;
  a.layout.Dir = root + "/velmora-connect";
  ASSERT_TRUE(a.layout.CreatePrivateDir());
  const std::string install =
      " | Run the velmora installer again: it installs and starts the screen server (TightVNC).\n";
  const struct {
    tightvnc::ServiceState vnc;
    std::vector<std::string> problems;
    bool password;
    std::string lines;
  } cases[] = {
      {{false, false, false, std::nullopt},
       {},
       true,
       "vnc-service fail the screen server (TightVNC) is not installed" + install +
           "vnc-config ok 127.0.0.1 only, passwords set, settings readable by SYSTEM and "
           "Administrators only\n"},
      {{false, false, false, base::Error("no manager")},
       {},
       false,
       "vnc-service fail the service manager could not be asked" + install +
           "vnc-config skip not checked: no screen password on this computer\n"},
      {{true, false, true, std::nullopt},
       {"the TightVNC settings cannot be read: not found"},
       true,
       "vnc-service fail the screen server (TightVNC) is not running" + install +
           "vnc-config fail the TightVNC settings cannot be read: not found | Run the velmora "
           "installer again: it writes the screen server's settings and protects them.\n"},
      {{true, true, false, std::nullopt},
       {"LoopbackOnly is not 1", "PasswordViewOnly is set"},
       true,
       "vnc-service fail the screen server (TightVNC) does not start at boot" + install +
           "vnc-config fail LoopbackOnly is not 1; PasswordViewOnly is set | Run the velmora "
           "installer again: it writes the screen server's settings and protects them.\n"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store::DeleteScreenPassword(a.layout));
    if (c.password) {
      ASSERT_TRUE(store::SaveScreenPassword(a.layout, kPassword));
    }
    diagSystem sys{
        .launcherInstalled = [] { return true; },
        .launcherRunning = [] { return service::LauncherState{}; },
        .vncService = [&c] { return c.vnc; },
        .vncCheckKey =
            [&c](std::string_view screen) {
              EXPECT_EQ(screen, kPassword);
              return c.problems;
            },
    };
    diagReport report;
    diagnosePlatform(report, true, a, sys);
    EXPECT_EQ(Lines(report),
              "own-screen fail the screen launcher is installed but does not run | start it: "
              "sc.exe start velmora-screen-launcher (as administrator), or run the installer "
              "again\n" +
                  c.lines);
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}

TEST(DiagnoseWords, Durations) {
  EXPECT_EQ(formatDuration(0s), "0s");
  EXPECT_EQ(formatDuration(45s), "45s");
  EXPECT_EQ(formatDuration(120s), "2m0s");
  EXPECT_EQ(formatDuration(121s), "2m1s");
  EXPECT_EQ(formatDuration(3600s), "1h0m0s");
  EXPECT_EQ(formatDuration(3725s), "1h2m5s");
}

TEST(DiagnoseCommand, UsageErrorsEndBeforeAnyCheck) {
  for (const Args& args : std::vector<Args>{{"now"}, {"--verbose"}, {"--json", "extra"}}) {
    std::ostringstream out, err;
    app a;
    a.out = &out;
    a.errOut = &err;
    a.isRoot = false;
    boost::asio::io_context io;
    const auto ctx = base::Context::Background(io.get_executor());
    EXPECT_EQ(testkit::RunTask(io, diagnose(args, a, ctx)), 2) << args.front();
    EXPECT_EQ(out.str(), "") << args.front();
  }
}

TEST(DiagnoseCommand, NotElevatedExitsOneAndWritesOnlyTheObject) {
  std::ostringstream out, err;
  app a;
  a.out = &out;
  a.errOut = &err;
  a.version = "1.75.0";
  a.layout.Dir = "/nonexistent/velmora-connect";
  boost::asio::io_context io;
  const auto ctx = base::Context::Background(io.get_executor());
  EXPECT_EQ(testkit::RunTask(io, diagnose({"--json"}, a, ctx)), 1);
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(),
            "{\n"
            "  \"version\": \"1.75.0\",\n"
            "  \"protocol\": 1,\n"
            "  \"os\": \"windows/amd64\",\n"
            "  \"log\": \"/nonexistent/velmora-connect/logs/session.log\",\n"
            "  \"ok\": false,\n"
            "  \"checks\": [\n"
            "    {\n"
            "      \"name\": \"rights\",\n"
            "      \"status\": \"fail\",\n"
            "      \"detail\": \"the key and the config can be read only with administrator "
            "rights\",\n"
            "      \"next\": \"Open a terminal as administrator (right-click Terminal, Run as "
            "administrator) and run: velmora-connect diagnose\"\n"
            "    }\n"
            "  ]\n"
            "}\n");
}

}  // namespace
}  // namespace velmora::connect

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
