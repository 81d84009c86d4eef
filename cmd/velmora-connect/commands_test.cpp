// The administrator's everyday commands in-process: startup, server, screen use, unlink, proxy,
// check and support, against fake services, a fake server on loopback, and real proxies and
// resolvers inside namespaces the tests make.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pty.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "cmd/velmora-connect/check.h"
#include "cmd/velmora-connect/console.h"
#include "cmd/velmora-connect/proxy.h"
#include "cmd/velmora-connect/reach.h"
#include "cmd/velmora-connect/screenuse.h"
#include "cmd/velmora-connect/server.h"
#include "cmd/velmora-connect/startup.h"
#include "cmd/velmora-connect/support.h"
#include "cmd/velmora-connect/unlink.h"
#include "internal/enrol/errors.h"
#include "internal/service/control.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"
#include "tests/testkit/fake_server.h"
#include "tests/testkit/netns.h"
#include "tests/testkit/proxies.h"
#include "tests/testkit/test_ca.h"

namespace velmora::connect {
namespace {

using namespace std::chrono_literals;
using testkit::ScriptedAnswer;

store::Config Cfg(std::string server, std::string device = {}, bool paused = false) {
  store::Config c;
  c.Server = std::move(server);
  c.Target = "127.0.0.1:5900";
  c.DeviceID = std::move(device);
  c.Paused = paused;
  return c;
}

class Commands : public ::testing::Test {
 public:
  void SetUp() override {
    std::string root = ::testing::TempDir() + "velmora-commands-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    root_ = root;
    a_.layout.Dir = root_ + "/velmora-connect";
    a_.out = &out_;
    a_.errOut = &err_;
    a_.in = &in_;
    a_.isRoot = true;
    a_.version = "1.75.0";
    a_.stopService = [this]() -> base::Result<void> {
      ++stops_;
      return {};
    };
    a_.startService = [this]() -> base::Result<void> {
      ++starts_;
      return {};
    };
    a_.osName = [] { return std::string("windows 11 Pro"); };
    // Nothing outside this computer unless a test says so.
    a_.limits.internet = 300ms;
    a_.limits.dns = 300ms;
    a_.limits.reach = 2s;
    a_.limits.proxy = 300ms;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void SetUpFolder() { ASSERT_TRUE(a_.layout.CreatePrivateDir()); }
  void WriteConfig(const store::Config& config) {
    const auto saved = store::SaveConfig(a_.layout, config);
    ASSERT_TRUE(saved) << saved.error().Message();
  }
  std::optional<store::Config> Config() const {
    auto config = store::LoadConfig(a_.layout);
    return config ? *config : std::nullopt;
  }
  bool Has(std::string_view name) const { return std::filesystem::exists(a_.layout.Path(name)); }

  int Run(int (*handler)(Args, app), Args args) {
    out_.str("");
    err_.str("");
    return handler(std::move(args), a_);
  }
  int RunCtx(base::Task<int> (*handler)(Args, app, base::Context), Args args) {
    out_.str("");
    err_.str("");
    boost::asio::io_context io;
    const auto ctx = base::Context::Background(io.get_executor()).WithCancel();
    auto done =
        boost::asio::co_spawn(io, handler(std::move(args), a_, ctx), boost::asio::use_future);
    io.run();
    return done.get();
  }

  std::string root_;
  std::ostringstream out_, err_;
  std::istringstream in_;
  app a_;
  int stops_ = 0, starts_ = 0;
};

// startup

TEST_F(Commands, StartupUsageAndRefusals) {
  for (const Args& args : std::vector<Args>{
           {}, {"show", "now"}, {"show", "--json", "extra"}, {"maybe"}, {"maybe", "--json"}}) {
    EXPECT_EQ(Run(startup, args), 2);
    EXPECT_EQ(err_.str(), "usage: velmora-connect startup on|off|show [--json]\n");
    EXPECT_EQ(out_.str(), "");
  }
  a_.isRoot = false;
  EXPECT_EQ(Run(startup, {"off"}), 1);
  EXPECT_EQ(err_.str(),
            "error: this needs administrator rights. Open a terminal as administrator and run: "
            "velmora-connect startup off\n");
  a_.isRoot = true;
  // The system's own switch refuses, as text also with --json.
  EXPECT_EQ(Run(startup, {"on", "--json"}), 1);
  EXPECT_EQ(err_.str(),
            "error: starting with the computer is set by the installer on this system\n");
  EXPECT_EQ(out_.str(), "");
}

TEST_F(Commands, StartupShow) {
  struct Case {
    service::ServiceProps props;
    bool json;
    int code;
    std::string out, err;
  };
  const auto with = [](std::string state) {
    service::ServiceProps p;
    p.installed = true;
    p.properties["UnitFileState"] = std::move(state);
    return p;
  };
  service::ServiceProps missing;
  service::ServiceProps unreachable;
  unreachable.error = base::Error("access denied");
  const std::vector<Case> cases = {
      {with("enabled"), false, 0, "velmora starts with this computer.\n", ""},
      {with("manual"), false, 0, "velmora does not start with this computer.\n", ""},
      {with("enabled"), true, 0, "{\"on\":true}\n", ""},
      {with("manual"), true, 0, "{\"on\":false}\n", ""},
      {with("disabled"), true, 0, "{\"on\":false}\n", ""},
      {missing, true, 1, "{\"error\":\"the service is not installed\"}\n", ""},
      {missing, false, 1, "", "error: the service is not installed\n"},
      {unreachable, true, 1, "{\"error\":\"the service manager could not be asked\"}\n", ""},
      {unreachable, false, 1, "", "error: the service manager could not be asked\n"},
  };
  a_.isRoot = false;  // show asks no rights of its own
  for (const Case& c : cases) {
    a_.unitProps = [&c] { return c.props; };
    Args args{"show"};
    if (c.json) args.push_back("--json");
    EXPECT_EQ(Run(startup, args), c.code);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(err_.str(), c.err);
  }
  // Where a switch exists and works, the new state is shown.
  a_.isRoot = true;
  bool asked = false;
  a_.setStartAtBoot = [&asked](bool on) -> base::Result<void> {
    asked = on;
    return {};
  };
  a_.unitProps = [&with] { return with("enabled"); };
  EXPECT_EQ(Run(startup, {"on", "--json"}), 0);
  EXPECT_TRUE(asked);
  EXPECT_EQ(out_.str(), "{\"on\":true}\n");
}

// server

TEST_F(Commands, ServerUsage) {
  for (const Args& args :
       std::vector<Args>{{}, {"show", "extra"}, {"set"}, {"set", "a", "b"}, {"list"}}) {
    EXPECT_EQ(Run(server, args), 2);
    EXPECT_EQ(err_.str(),
              "usage:\n  velmora-connect server show\n"
              "  velmora-connect server set <https://your.server>\n");
  }
}

TEST_F(Commands, ServerShow) {
  a_.def = "https://velmora.example";
  EXPECT_EQ(Run(server, {"show"}), 0);
  EXPECT_EQ(out_.str(),
            "server: https://velmora.example (build default)\n"
            "next: Run: velmora-connect install (in a terminal opened as administrator)\n");
  SetUpFolder();
  WriteConfig(Cfg("https://other.example:8443"));
  EXPECT_EQ(Run(server, {"show"}), 0);
  EXPECT_EQ(out_.str(), "server: https://other.example:8443 (set on this computer)\n");
  a_.def.clear();
  std::filesystem::remove(a_.layout.Path("config.json"));
  EXPECT_EQ(Run(server, {"show"}), 0);
  EXPECT_EQ(out_.str(), "server: none (this build has no default server)\n");
  {
    std::ofstream damaged(a_.layout.Path("config.json"));
    damaged << "{";
  }
  std::filesystem::permissions(a_.layout.Path("config.json"), std::filesystem::perms(0600));
  EXPECT_EQ(Run(server, {"show"}), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(err_.str().starts_with("error: ")) << err_.str();
  EXPECT_NE(err_.str().find("\nnext: Fix the problem above, then run the command again.\n"),
            std::string::npos)
      << err_.str();
}

TEST_F(Commands, ServerSet) {
  a_.def = "https://velmora.example";
  int passwords = 0;
  a_.makeScreenPassword = [&]() -> base::Result<void> {
    ++passwords;
    return store::SaveScreenPassword(a_.layout, "pass1234");
  };
  a_.isRoot = false;
  EXPECT_EQ(Run(server, {"set", "https://new.example"}), 1);
  EXPECT_EQ(err_.str(),
            "error: changing the server needs administrator rights. Open a terminal as "
            "administrator and run: velmora-connect server set <https://your.server>\n");
  a_.isRoot = true;
  SetUpFolder();

  // The build's default on a computer without a config is no change...
  EXPECT_EQ(Run(server, {"set", "HTTPS://Velmora.Example/"}), 0);
  EXPECT_EQ(out_.str(), "This computer already uses https://velmora.example. Nothing changed.\n");
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(Config()) << "the default is written down";
  // Without a config, a stray key makes it a change: the key and the screen password go.
  std::filesystem::remove(a_.layout.Path("config.json"));
  ASSERT_TRUE(store::CreateKey(a_.layout));
  ASSERT_TRUE(store::SaveScreenPassword(a_.layout, "old-pass"));
  EXPECT_EQ(Run(server, {"set", "https://velmora.example"}), 0);
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(Has("device.key"));
  EXPECT_EQ(passwords, 1);
  const std::string next =
      "Next: this computer is not linked to the new server yet. Get a new code in that server's\n"
      "panel (Add my computer), then run: velmora-connect join XXX-XXX-XXX (in a terminal "
      "opened as administrator)\n";
  EXPECT_EQ(out_.str(),
            "Server set to https://velmora.example.\n"
            "The service was stopped (if it is installed).\n"
            "The key of the old server was deleted. It is not sent to the new server.\n" +
                next);
  // A change without a key has four lines; the device id goes with the old server.
  WriteConfig(Cfg("https://velmora.example", "d_AAAAAAAAAAAAAAAAAAAAAA"));
  std::filesystem::remove(a_.layout.Path("device.key"));
  EXPECT_EQ(Run(server, {"set", "https://new.example"}), 0);
  EXPECT_EQ(
      out_.str(),
      "Server set to https://new.example.\nThe service was stopped (if it is installed).\n" + next);
  ASSERT_TRUE(Config());
  EXPECT_EQ(Config()->Server, "https://new.example");
  EXPECT_EQ(Config()->DeviceID, "");
  EXPECT_EQ(starts_, 0) << "the service stays stopped until join";

  // A bad address changes nothing.
  EXPECT_EQ(Run(server, {"set", "ftp://x"}), 1);
  EXPECT_TRUE(err_.str().starts_with("error: ")) << err_.str();
  EXPECT_EQ(Config()->Server, "https://new.example");

  // The password fails: the server stays changed, and a second run says nothing changed.
  a_.makeScreenPassword = []() -> base::Result<void> { return base::Fail(base::Error("no vnc")); };
  EXPECT_EQ(Run(server, {"set", "https://third.example"}), 1);
  EXPECT_EQ(err_.str(),
            "error: the server is set, but a new screen password could not be made: no vnc\n");
  EXPECT_EQ(Config()->Server, "https://third.example");
  EXPECT_EQ(Run(server, {"set", "https://third.example"}), 0);
  EXPECT_EQ(out_.str(), "This computer already uses https://third.example. Nothing changed.\n");
}

// screen use

TEST_F(Commands, ScreenUse) {
  const std::string usage =
      "usage: velmora-connect screen use <name> (in a terminal opened as administrator)\n";
  for (const Args& args : std::vector<Args>{{}, {"use"}, {"use", "a", "b"}, {"pick", "vnc"}}) {
    EXPECT_EQ(Run(screenCommand, args), 2);
    EXPECT_EQ(err_.str(), usage);
  }
  a_.isRoot = false;
  EXPECT_EQ(Run(screenCommand, {"use", "VNC\t"}), 2) << "names are refused before the rights";
  EXPECT_EQ(err_.str(),
            "error: \"VNC\\t\" is not a name of a screen method or protocol. The valid names are: "
            "auto, own, vnc, rdp, gnome-rdp, x11vnc, krdp, wayvnc, capture, tightvnc\n");
  EXPECT_EQ(Run(screenCommand, {"use", "vnc"}), 1);
  EXPECT_EQ(err_.str(),
            "error: screen use needs administrator rights. Run: velmora-connect screen use vnc "
            "(in a terminal opened as administrator)\n");
  a_.isRoot = true;
  EXPECT_EQ(Run(screenCommand, {"use", "vnc"}), 1);
  EXPECT_TRUE(err_.str().starts_with("error: this computer is not set up yet")) << err_.str();
  SetUpFolder();
  EXPECT_EQ(Run(screenCommand, {"use", "vnc"}), 1);
  EXPECT_EQ(err_.str(),
            "error: this computer is not linked yet; link it first (join), then choose the screen "
            "method.\n");

  const store::Config before = Cfg("https://velmora.example", "", true);
  WriteConfig(before);
  EXPECT_EQ(Run(screenCommand, {"use", "gnome-rdp"}), 0);
  EXPECT_EQ(out_.str(),
            "Screen: chosen by hand: gnome-rdp. If it cannot work on this computer, the screen "
            "does not open;\ncheck-screen says why.\n"
            "The change applies once no screen session is open (a session in progress is not "
            "interrupted).\n"
            "To see the choice: velmora-connect check-screen (in a terminal opened as "
            "administrator)\n");
  store::Config expected = before;
  expected.Screen = "gnome-rdp";
  EXPECT_EQ(Config(), expected);
  EXPECT_EQ(Run(screenCommand, {"use", "auto"}), 0);
  EXPECT_TRUE(out_.str().starts_with("Auto: the screen method is chosen by score again.\n"));
  EXPECT_EQ(Config(), before);
  EXPECT_EQ(stops_ + starts_, 0) << "the service is not restarted";
}

// unlink

constexpr std::string_view kDevice = "d_AAAAAAAAAAAAAAAAAAAAAA";
constexpr std::string_view kOther = "d_BBBBBBBBBBBBBBBBBBBBBQ";

ScriptedAnswer Json(int status, std::string body,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
  ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  answer.delay = delay;
  return answer;
}

class Unlink : public Commands {
 public:
  void SetUp() override {
    Commands::SetUp();
    SetUpFolder();
    WriteConfig(Cfg(server_.Url(""), std::string(kDevice)));
    ASSERT_TRUE(store::CreateKey(a_.layout));
    ASSERT_TRUE(store::SaveScreenPassword(a_.layout, "pass1234"));
    a_.stdinIsTerminal = [this] { return terminal_; };
    // A valid nonce: 32 zero bytes.
    server_.Answer("/link/v1/nonce",
                   Json(200, R"({"nonce":")" + std::string(43, 'A') + R"(","expires_in":30})"));
    server_.Answer("/api/device/unlink", Json(200, R"({"removed":true})"));
  }
  int Unlinked(Args args, std::string input = "") {
    in_.str(std::move(input));
    in_.clear();
    return RunCtx(unlink, std::move(args));
  }
  bool Forgotten() const {
    return !Has("device.key") && !Has("screen.key") && Config() && Config()->DeviceID.empty();
  }
  bool Untouched() const {
    return Has("device.key") && Has("screen.key") && Config() && Config()->DeviceID == kDevice;
  }
  std::size_t Told() const {
    std::size_t n = 0;
    for (const auto& r : server_.Requests()) n += r.target == "/api/device/unlink";
    return n;
  }

  testkit::FakeServer server_;
  bool terminal_ = true;
};

TEST_F(Unlink, Usage) {
  const std::string usage =
      "usage: velmora-connect unlink [--yes] [--device ID] (in a terminal opened as "
      "administrator)\n";
  for (const Args& args :
       std::vector<Args>{{"--yes", "--yes"},
                         {"--device"},
                         {"--device", "d_short"},
                         {"extra"},
                         {"--device", std::string(kDevice), "--device", std::string(kDevice)}}) {
    EXPECT_EQ(Unlinked(args), 2);
    EXPECT_EQ(err_.str(), usage);
  }
  a_.isRoot = false;
  EXPECT_EQ(Unlinked({"--yes"}), 1);
  EXPECT_EQ(err_.str(),
            "error: unlinking this computer needs administrator rights. Open a terminal as "
            "administrator and run: velmora-connect unlink\n");
  a_.isRoot = true;
  terminal_ = false;
  EXPECT_EQ(Unlinked({}), 2);
  EXPECT_EQ(err_.str(),
            "error: there is no terminal to ask on. To unlink without the question, run: "
            "velmora-connect unlink --yes (in a terminal opened as administrator)\n");
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(Untouched());
}

TEST_F(Unlink, TheQuestion) {
  const std::string prompt =
      "This computer will no longer be reachable from 127.0.0.1:" + std::to_string(server_.port()) +
      ", and its key is deleted. Continue? [y/N] ";
  for (const std::string input : {"n\n", "\n", "", "yes please\n", "maybe"}) {
    EXPECT_EQ(Unlinked({}, input), 3) << input;
    EXPECT_EQ(out_.str(), prompt + "Nothing changed.\n");
  }
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(Untouched());
  EXPECT_EQ(Unlinked({}, "  YeS \n"), 0);
  EXPECT_EQ(out_.str(), prompt +
                            "Unlinked. The key of this computer was deleted; it does not connect "
                            "to 127.0.0.1:" +
                            std::to_string(server_.port()) +
                            " any more.\nIt was also removed from the panel.\n");
  EXPECT_TRUE(Forgotten());
  EXPECT_FALSE(Has("account.json"));
  EXPECT_EQ(Told(), 1u);
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(starts_, 1);
  // Once unlinked there is nothing to do.
  EXPECT_EQ(Unlinked({"--yes"}), 0);
  EXPECT_EQ(out_.str(), "This computer is not linked. Nothing changed.\n");
  EXPECT_EQ(stops_, 1);
}

TEST_F(Unlink, CtrlCAtTheQuestionChangesNothing) {
  // Input that never ends: the question waits until the stop context ends.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Kept for the process: the abandoned read may still be pending on it.
  static auto* const buffer = new __gnu_cxx::stdio_filebuf<char>(fds[0], std::ios::in);
  static auto* const input = new std::istream(buffer);
  a_.in = input;
  boost::asio::io_context io;
  const auto ctx = base::Context::Background(io.get_executor()).WithCancel();
  boost::asio::steady_timer interrupt(io, 100ms);
  interrupt.async_wait([ctx](auto) { ctx.Cancel(base::Error("stopped by a signal")); });
  auto done = boost::asio::co_spawn(io, unlink({}, a_, ctx), boost::asio::use_future);
  io.run();
  EXPECT_EQ(done.get(), 1);
  EXPECT_TRUE(out_.str().ends_with("[y/N] \nNothing changed.\n")) << out_.str();
  EXPECT_EQ(stops_, 0);
  EXPECT_TRUE(Untouched());
  ::close(fds[1]);  // the pending read ends
}

TEST_F(Unlink, ExitCodes) {
  const std::string unlinked_line = "Unlinked. The key of this computer was deleted";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    int code;
    std::string out;  // a line the output holds
    std::string err;
    bool forgotten;
  };
  const std::vector<Case> cases = {
      {"200", [] {}, 0, "It was also removed from the panel.", "", true},
      {"401", [this] { server_.Answer("/api/device/unlink", Json(401, R"({"error":"x"})")); }, 9,
       "The server did not accept this computer's key.", "", true},
      {"not removed", [this] { server_.Answer("/api/device/unlink", Json(200, "{}")); }, 9,
       "No clear answer came from the server.", "", true},
      {"silence",
       [this] {
         a_.limits.unlink = 200ms;
         server_.Answer("/api/device/unlink", Json(200, R"({"removed":true})", 3s));
       },
       9, "No clear answer came from the server.", "", true},
      {"no key", [this] { std::filesystem::remove(a_.layout.Path("device.key")); }, 9,
       "This computer has no key, so the server could not be told.", "", true},
      {"damaged proxy",
       [this] {
         ASSERT_TRUE(a_.layout.Write(store::kProxyFile, std::string_view("ftp://nope\n")));
       },
       9, "The proxy setting cannot be read, so the server could not be told: ", "", true},
      {"service not installed",
       [this] {
         a_.startService = []() -> base::Result<void> {
           return base::Fail(base::Error("the service does not exist"));
         };
       },
       10, "It was also removed from the panel.",
       "note: the service did not start again (the service does not exist). Start it with: "
       "sc.exe start velmora-connect (in a terminal opened as administrator)\n",
       true},
      {"linked again",
       [this] {
         a_.stopService = [this]() -> base::Result<void> {
           WriteConfig(Cfg(server_.Url(""), std::string(kOther)));
           return {};
         };
       },
       1, "", "error: this computer was linked again; nothing was changed.\n", false},
      {"stop fails",
       [this] {
         a_.stopService = []() -> base::Result<void> { return base::Fail(base::Error("busy")); };
       },
       1, "", "error: could not stop the service; nothing was changed: busy\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.arrange();
    const int starts_before = starts_;
    EXPECT_EQ(Unlinked({"--yes"}), c.code);
    EXPECT_NE(out_.str().find(c.out), std::string::npos) << out_.str();
    EXPECT_EQ(err_.str(), c.err);
    if (c.forgotten) {
      EXPECT_TRUE(out_.str().starts_with(unlinked_line)) << out_.str();
      EXPECT_FALSE(Has("device.key"));
      EXPECT_FALSE(Has("screen.key"));
      EXPECT_EQ(Config()->DeviceID, "");
    } else {
      EXPECT_TRUE(Has("device.key"));
      EXPECT_NE(Config()->DeviceID, "");
    }
    if (c.name != "stop fails" && c.name != "service not installed") {
      EXPECT_EQ(starts_, starts_before + 1) << "started again";
    }
  }
}

TEST_F(Unlink, DeviceOption) {
  EXPECT_EQ(Unlinked({"--device", std::string(kOther), "--yes"}), 1);
  EXPECT_EQ(err_.str(), "error: this computer was linked again; nothing was changed.\n");
  EXPECT_EQ(stops_, 1);
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(Untouched());
  EXPECT_EQ(Told(), 0u);
  EXPECT_EQ(Unlinked({"--device", std::string(kDevice), "--yes"}), 0);
  EXPECT_TRUE(Forgotten());
}

// proxy

class Proxy : public Commands {
 public:
  void SetUp() override {
    Commands::SetUp();
    SetUpFolder();
    a_.stdinIsTerminal = [this] { return terminal_; };
  }
  int Run(Args args, std::string input = "") {
    in_.str(std::move(input));
    in_.clear();
    return RunCtx(proxy, std::move(args));
  }
  std::string Stored() const {
    auto stored = store::LoadProxy(a_.layout);
    return stored && *stored ? std::string((*stored)->Text().View()) : "";
  }
  bool terminal_ = false;
};

TEST_F(Proxy, UsageAndRefusals) {
  const std::string usage =
      "usage:\n  velmora-connect proxy show\n"
      "  velmora-connect proxy set <http|https|socks5|socks5h://[user@]host:port> "
      "[--password-stdin]\n  velmora-connect proxy clear\n"
      "  velmora-connect proxy test <url> [--password-stdin] [--json]\n";
  for (const Args& args : std::vector<Args>{{},
                                            {"show", "x"},
                                            {"set"},
                                            {"set", "--password-stdin", "http://u@proxy:1"},
                                            {"set", "http://proxy:1", "--json"},
                                            {"clear", "x"},
                                            {"bogus"}}) {
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(err_.str(), usage);
  }
  struct Case {
    Args args;
    bool terminal;
    std::string err;
  };
  const std::vector<Case> refusals = {
      {{"set", "http://alice:pw@proxy:3128"},
       false,
       "error: do not write the proxy's password in the command: it stays in the shell history "
       "and other users can see it in the process list. Write user@host:port and type the "
       "password when asked, or give it on stdin with --password-stdin.\n"},
      {{"set", "http://alice:@proxy:3128", "--password-stdin"},
       false,
       "error: do not write the proxy's password in the command: it stays in the shell history "
       "and other users can see it in the process list. Write user@host:port and type the "
       "password when asked, or give it on stdin with --password-stdin.\n"},
      {{"set", "http://proxy:3128", "--password-stdin"},
       false,
       "error: --password-stdin needs a user in the address: user@host:port\n"},
      {{"set", "socks5://alice@proxy:1080", "--password-stdin"},
       true,
       "error: --password-stdin reads a password sent to the program, but here you would type it "
       "with the typing shown. Run the command again without --password-stdin: it then asks for "
       "the password with the typing hidden.\n"},
      {{"set", "socks5://alice@proxy:1080"},
       false,
       "error: there is no terminal to ask the proxy's password: give it on stdin with "
       "--password-stdin\n"},
      {{"set", "ftp://proxy:21"},
       false,
       "error: " + proxychoice::ErrProxyNotSupported.Message() + "\n"},
  };
  for (const Case& c : refusals) {
    terminal_ = c.terminal;
    EXPECT_EQ(Run(c.args, "secret\n"), 1) << c.args[1];
    EXPECT_EQ(err_.str(), c.err);
    EXPECT_FALSE(Has("proxy.url"));
  }
  terminal_ = false;
  EXPECT_EQ(Run({"set", "socks5://alice@proxy:1080", "--password-stdin"}, "\n"), 1);
  EXPECT_EQ(err_.str(), "error: the proxy's password could not be read: it is empty\n");
  EXPECT_EQ(Run({"set", "socks5://alice@proxy:1080", "--password-stdin"}, ""), 1);
  EXPECT_EQ(err_.str(), "error: the proxy's password could not be read: no input\n");
  a_.isRoot = false;
  EXPECT_EQ(Run({"set", "http://proxy:3128"}), 1);
  EXPECT_EQ(err_.str(),
            "error: changing the proxy needs administrator rights. Open a terminal as "
            "administrator and run: velmora-connect proxy set <address>\n");
  EXPECT_EQ(Run({"clear"}), 1);
  EXPECT_EQ(err_.str(),
            "error: changing the proxy needs administrator rights. Open a terminal as "
            "administrator and run: velmora-connect proxy clear\n");
  EXPECT_EQ(starts_, 0);
}

TEST_F(Proxy, SetShowClear) {
  EXPECT_EQ(Run({"show"}), 0);
  EXPECT_EQ(out_.str(),
            "proxy: none set (the environment's HTTPS_PROXY or ALL_PROXY is used if the service "
            "has one)\n");
  EXPECT_EQ(Run({"set", "HTTP://Proxy.Example:3128/"}), 0);
  EXPECT_EQ(out_.str(),
            "Proxy set to http://Proxy.Example:3128.\nThe service was started again to use it.\n");
  EXPECT_EQ(Stored(), "http://Proxy.Example:3128");
  // A password with the characters that would move the host stays a password.
  EXPECT_EQ(Run({"set", "socks5h://al%40ice@proxy.example:1080", "--password-stdin"},
                "p@ss:w/rd#1\nnext line\n"),
            0);
  EXPECT_EQ(Stored(), "socks5h://al%40ice:p%40ss%3Aw%2Frd%231@proxy.example:1080");
  EXPECT_EQ(out_.str(),
            "Proxy set to socks5h://proxy.example:1080.\nThe service was started again to use "
            "it.\n");
  a_.isRoot = false;
  EXPECT_EQ(Run({"show"}), 0);
  EXPECT_EQ(out_.str(), "proxy: socks5h://proxy.example:1080 (set with proxy set)\n");
  a_.isRoot = true;
  a_.startService = []() -> base::Result<void> { return base::Fail(base::Error("1060")); };
  EXPECT_EQ(Run({"clear"}), 0);
  EXPECT_EQ(out_.str(),
            "No proxy is set: the connector connects to the server directly.\n"
            "The service uses it when it starts next.\n");
  EXPECT_FALSE(Has("proxy.url"));
  EXPECT_EQ(Run({"clear"}), 0) << "clearing nothing still says so";
  EXPECT_EQ(starts_, 2);
}

TEST_F(Proxy, PasswordAskedHiddenOnAConsole) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  static auto* const buffer = new __gnu_cxx::stdio_filebuf<char>(::dup(slave), std::ios::in);
  static auto* const input = new std::istream(buffer);
  a_.in = input;
  terminal_ = true;
  a_.echoOff = [master, slave] {
    auto off = console::EchoOff(slave);
    // Typed at the prompt: the answer.
    const std::string_view answer = "s3cret\n";
    EXPECT_EQ(::write(master, answer.data(), answer.size()), 7);
    return off;
  };
  int flushes = 0;
  a_.flushInput = [&flushes, slave]() -> base::Result<void> {
    ++flushes;
    return console::FlushInput(slave);
  };
  // Typed ahead of the prompt: never the password.
  ASSERT_EQ(::write(master, "typed-ahead\n", 12), 12);
  ::usleep(50000);
  EXPECT_EQ(Run({"set", "socks5://alice@proxy.example:1080"}), 0) << err_.str();
  EXPECT_EQ(flushes, 1);
  EXPECT_EQ(Stored(), "socks5://alice:s3cret@proxy.example:1080");
  EXPECT_TRUE(out_.str().starts_with("Proxy password: \nProxy set to socks5://proxy.example:1080."))
      << out_.str();
  // What the terminal echoed: the typed-ahead line, never the password.
  ::fcntl(master, F_SETFL, O_NONBLOCK);
  char echoed[256];
  const ssize_t n = ::read(master, echoed, sizeof echoed);
  const std::string seen(echoed, n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_EQ(seen.find("s3cret"), std::string::npos) << seen;
  ::close(master);
  ::close(slave);
}

// A link server behind TLS on loopback that answers info, for the reach tests.
class Reach : public Proxy {
 public:
  void SetUp() override {
    Proxy::SetUp();
    a_.tls = net::TlsSettings{ca_.pem()};
    a_.def = "https://127.0.0.1:" + std::to_string(server_.port());
    server_.Answer("/link/v1/info", Json(200, R"({"protocols":[1],"min_connector":"1.0.0"})"));
  }
  std::string Test(Args args, std::string input = "") {
    args.insert(args.begin(), "test");
    code_ = Run(std::move(args), std::move(input));
    return out_.str();
  }

  testkit::TestCa ca_;
  testkit::FakeServer server_{ca_.IssueLoopback()};
  int code_ = -1;
};

TEST_F(Reach, ProxyTestThroughRealProxies) {
  auto tiny = testkit::StartTinyproxy({server_.port()});
  if (!tiny) GTEST_SKIP() << "tinyproxy: " << tiny.error().Message();
  auto guarded = testkit::StartTinyproxy({server_.port()}, testkit::Login{"alice", "s3cr3t-pw"});
  ASSERT_TRUE(guarded) << guarded.error().Message();
  auto socks = testkit::StartMicrosocks(testkit::Login{"bob", "p@ss:w/rd"});
  ASSERT_TRUE(socks) << socks.error().Message();
  const auto at = [](std::string scheme, std::string login, std::uint16_t port) {
    return scheme + "://" + login + "127.0.0.1:" + std::to_string(port);
  };
  const std::string auth =
      R"({"ok":false,"text":"The proxy asks for a user name and password, or did not accept them. Check them in the network settings."})"
      "\n";
  struct Case {
    std::string name;
    Args args;
    std::string input;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"reached", {"--json", at("http", "", tiny->port())}, "", "{\"ok\":true}\n"},
      {"reached as text",
       {at("http", "", tiny->port())},
       "",
       "Reached velmora through the proxy.\n"},
      {"refused",
       {at("http", "", testkit::FreePort()), "--json"},
       "",
       R"({"ok":false,"text":"The proxy does not accept connections. Check its address and port."})"
       "\n"},
      {"no password", {at("http", "alice@", guarded->port()), "--json"}, "", auth},
      {"right password",
       {at("http", "alice@", guarded->port()), "--password-stdin", "--json"},
       "s3cr3t-pw\n",
       "{\"ok\":true}\n"},
      {"wrong password",
       {"--json", "--password-stdin", at("http", "alice@", guarded->port())},
       "nope\n",
       auth},
      {"socks5 login",
       {at("socks5", "bob@", socks->port()), "--password-stdin"},
       "p@ss:w/rd\n",
       "Reached velmora through the proxy.\n"},
      {"socks5 wrong login",
       {at("socks5h", "bob@", socks->port()), "--password-stdin", "--json"},
       "wrong\n",
       auth},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Test(c.args, c.input), c.out) << c.name;
    EXPECT_EQ(code_, 0) << c.name;
    EXPECT_EQ(err_.str(), "") << c.name;
  }
  EXPECT_FALSE(Has("proxy.url")) << "a test stores nothing";
}

TEST_F(Reach, ProxyTestInput) {
  const std::string usage =
      "usage: velmora-connect proxy test <http|https|socks5|socks5h://[user@]host:port> "
      "[--password-stdin] [--json]\n";
  for (const Args& args : std::vector<Args>{
           {}, {"--json"}, {"-v", "http://p:1"}, {"http://p:1", "http://q:1"}, {"", "--json"}}) {
    EXPECT_EQ(Test(args), "");
    EXPECT_EQ(code_, 2);
    EXPECT_EQ(err_.str(), usage);
  }
  struct Case {
    Args args;
    std::string input;
    std::string out;
    int code;
  };
  const std::vector<Case> cases = {
      {{"", "nonsense", "--json"},
       "",
       R"({"ok":false,"text":"This is not a proxy address. Write it as http://host:port."})"
       "\n",
       2},
      {{"http://u:pw@p:1"},
       "",
       "Do not write the password in the address: give it on standard input with "
       "--password-stdin.\n",
       2},
      {{"http://p:1", "--password-stdin"},
       "pw\n",
       "--password-stdin needs a user in the address: user@host:port.\n",
       2},
      {{"http://u@p:1", "--password-stdin"}, "\n", "The proxy's password could not be read.\n", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Test(c.args, c.input), c.out);
    EXPECT_EQ(code_, c.code);
  }
  terminal_ = true;
  EXPECT_EQ(Test({"http://u@p:1", "--password-stdin"}, "pw\n"),
            "--password-stdin reads a password sent to the program, not typed here.\n");
  a_.def = "http://127.0.0.1:8080";
  EXPECT_EQ(Test({"http://p:1"}),
            "This computer's server is on this computer; no proxy is used for it.\n");
  EXPECT_EQ(code_, 0);
  a_.def.clear();
  EXPECT_EQ(Test({"http://p:1", "--json"}),
            R"({"ok":false,"text":"No server is set on this computer."})"
            "\n");
  EXPECT_EQ(code_, 0);
}

// check and support

// A network namespace of the test's own with only lo up, in which fn runs on a thread that also
// has a mount namespace of its own: /etc/hosts and /etc/resolv.conf there are the test's, so no
// look-up ever reaches this machine's resolver. Threads and programs started by fn stay inside.
class PrivateNet {
 public:
  static base::Result<std::unique_ptr<PrivateNet>> Make() {
    static int made = 0;
    auto netns =
        testkit::Netns::Make("vcmd-" + std::to_string(::getpid()) + "-" + std::to_string(++made));
    if (!netns) return base::Fail(netns.error());
    auto net = std::unique_ptr<PrivateNet>(new PrivateNet);
    net->netns_ = std::move(*netns);
    std::string folder = ::testing::TempDir() + "velmora-etc-XXXXXX";
    if (::mkdtemp(folder.data()) == nullptr) return base::Fail(base::Error("mkdtemp"));
    net->folder_ = folder;
    return net;
  }
  ~PrivateNet() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  const testkit::Netns& netns() const { return *netns_; }

  // hosts and resolv.conf as given; fn is not run when the mounts cannot be made private.
  void Run(const std::string& hosts, const std::string& resolv, const std::function<void()>& fn) {
    std::ofstream(folder_ + "/hosts") << hosts;
    std::ofstream(folder_ + "/resolv.conf") << resolv;
    const auto ran = netns_->Run([&] {
      // Only this thread leaves the machine's mount namespace; nothing mounted here is seen
      // outside it.
      if (::unshare(CLONE_NEWNS) != 0 ||
          ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ADD_FAILURE() << "no mount namespace of its own: " << std::strerror(errno);
        return;
      }
      for (const char* name : {"hosts", "resolv.conf"}) {
        const std::string from = folder_ + "/" + name;
        const std::string to = std::string("/etc/") + name;
        if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) {
          ADD_FAILURE() << "bind " << to << ": " << std::strerror(errno);
          return;
        }
      }
      fn();
    });
    ASSERT_TRUE(ran) << ran.error().Message();
  }

 private:
  PrivateNet() = default;
  std::unique_ptr<testkit::Netns> netns_;
  std::string folder_;
};

// A TCP listener on address:port inside the calling thread's namespace; it accepts by the
// kernel's backlog alone.
base::Fd ListenOn(const std::string& address, std::uint16_t port) {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(fd.Get(), 8) != 0) {
    ADD_FAILURE() << "listen on " << address << ":" << port << ": " << std::strerror(errno);
  }
  return fd;
}

// The environment's proxy settings for one test; put back when it goes.
class ProxyEnv {
 public:
  ProxyEnv(const std::string& https_proxy, const std::string& no_proxy = "") {
    for (const char* name :
         {"HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) {
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      ::unsetenv(name);
    }
    if (!https_proxy.empty()) ::setenv("HTTPS_PROXY", https_proxy.c_str(), 1);
    if (!no_proxy.empty()) ::setenv("NO_PROXY", no_proxy.c_str(), 1);
  }
  ~ProxyEnv() {
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("NO_PROXY");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// A link with 10.77.0.1/24 on one end and nothing on the other.
void AddLink(const testkit::Netns& netns) {
  for (const std::vector<std::string>& step : std::vector<std::vector<std::string>>{
           {"link", "add", "v0", "type", "veth", "peer", "name", "v1"},
           {"addr", "add", "10.77.0.1/24", "dev", "v0"},
           {"link", "set", "v0", "up"},
           {"link", "set", "v1", "up"}}) {
    const auto done = netns.Ip(step);
    ASSERT_TRUE(done) << done.error().Message();
  }
}

constexpr std::string_view kInfo = R"({"protocols":[1],"min_connector":"1.0.0"})";

class Check : public Commands {
 public:
  void SetUp() override {
    Commands::SetUp();
    auto net = PrivateNet::Make();
    if (!net) GTEST_SKIP() << "no network namespace for the test: " << net.error().Message();
    net_ = std::move(*net);
    a_.lookupHost = boundedLookup();
    a_.routeProbes = {"192.0.2.1:9", "[2001:db8::1]:9"};
    a_.tls = net::TlsSettings{ca_.pem()};
  }
  std::string Checked(Args args) {
    code_ = RunCtx(check, std::move(args));
    return out_.str();
  }

  std::unique_ptr<PrivateNet> net_;
  testkit::TestCa ca_;
  int code_ = -1;
};

TEST_F(Check, Usage) {
  for (const Args& args : std::vector<Args>{{"--json", "extra"}, {"-v"}, {"json"}}) {
    EXPECT_EQ(Checked(args), "");
    EXPECT_EQ(code_, 2);
    EXPECT_EQ(err_.str(), "usage: velmora-connect check [--json]\n");
  }
  EXPECT_EQ(RunCtx(supportSend, {"send"}), 2);
  EXPECT_EQ(err_.str(), "usage: velmora-connect support send --json\n");
  for (const Args& args : std::vector<Args>{{"--json", "send"}, {"send", "--json", "extra"}}) {
    EXPECT_EQ(RunCtx(supportSend, args), 2);
    EXPECT_EQ(out_.str(), "");
  }
}

TEST_F(Check, NoNetworkAtAll) {
  net_->Run("127.0.0.1 localhost\n", "", [&] {
    a_.internetTargets = {"10.9.9.9:443", "10.9.9.10:443", "10.9.9.11:443"};
    EXPECT_EQ(
        Checked({"--json"}),
        R"({"version":"1.75.0","steps":[)"
        R"({"id":"internet","ok":false,"text":"This computer has no network connection. Connect it to a network."},)"
        R"({"id":"dns","ok":false,"text":"No server is set on this computer."},)"
        R"({"id":"reach","ok":false,"text":"No server is set on this computer."},)"
        R"({"id":"proxy","ok":true,"text":"None set."}]})"
        "\n");
    EXPECT_EQ(code_, 0);
    EXPECT_EQ(RunCtx(supportSend, {"send", "--json"}), 1);
    EXPECT_EQ(out_.str(), "{\"error\":\"No server is set on this computer.\"}\n");
    EXPECT_EQ(err_.str(), "");
    // A network with an address, but no answer from the internet.
    AddLink(net_->netns());
    EXPECT_EQ(localAddresses(a_), std::vector<std::string>{"10.77.0.1"});
    const auto steps = Checked({});
    EXPECT_TRUE(steps.starts_with(
        "FAIL internet  This computer has a network, but the internet does not answer.\n"))
        << steps;
  });
}

TEST_F(Check, EveryStepAnswers) {
  net_->Run("127.0.0.1 localhost\n127.0.0.1 velmora.test\n", "", [&] {
    AddLink(net_->netns());
    // One of the "public resolvers" answers; another never does.
    const base::Fd resolver = ListenOn("10.77.0.1", 443);
    a_.internetTargets = {"10.77.0.9:443", "10.77.0.1:443"};
    testkit::FakeServer server(ca_.Issue({"velmora.test"}, {}));
    server.Answer("/link/v1/info", Json(200, std::string(kInfo)));
    a_.def = "https://velmora.test:" + std::to_string(server.port());
    EXPECT_EQ(Checked({}),
              "OK   internet  This computer is online.\n"
              "OK   dns       The name velmora.test is found.\n"
              "OK   reach     velmora answers.\n"
              "OK   proxy     None set.\n");
    // The server by address: no look-up.
    a_.def = "https://127.0.0.1:" + std::to_string(server.port());
    EXPECT_NE(Checked({}).find("OK   dns       The address 127.0.0.1 needs no name lookup.\n"),
              std::string::npos)
        << out_.str();
  });
}

TEST_F(Check, ThroughTheEnvironmentsProxy) {
  net_->Run("127.0.0.1 localhost\n127.0.0.1 velmora.test\n", "", [&] {
    testkit::FakeServer server(ca_.Issue({"velmora.test"}, {}));
    server.Answer("/link/v1/info", Json(200, std::string(kInfo)));
    a_.def = "https://velmora.test:" + std::to_string(server.port());
    auto tiny = testkit::StartTinyproxy({server.port()});
    ASSERT_TRUE(tiny) << tiny.error().Message();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(tiny->port());
    {
      const ProxyEnv env(proxy);
      EXPECT_EQ(
          Checked({"--json"}),
          R"({"version":"1.75.0","steps":[)"
          R"({"id":"internet","ok":true,"text":"This network reaches the internet only through the proxy."},)"
          R"({"id":"dns","ok":true,"text":"The address 127.0.0.1 needs no name lookup."},)"
          R"({"id":"reach","ok":true,"text":"velmora answers."},)"
          R"({"id":"proxy","ok":true,"text":"Uses )" +
              proxy + R"(."}]})" + "\n");
    }
    {
      // NO_PROXY covers the server: it is reached directly.
      const ProxyEnv env(proxy, "velmora.test");
      EXPECT_EQ(Checked({}),
                "FAIL internet  This computer has no network connection. Connect it to a "
                "network.\n"
                "OK   dns       The name velmora.test is found.\n"
                "OK   reach     velmora answers.\n"
                "OK   proxy     None set.\n");
    }
    {
      const std::string down = "http://127.0.0.1:" + std::to_string(testkit::FreePort());
      const ProxyEnv env(down);
      EXPECT_EQ(Checked({}),
                "OK   internet  This network reaches the internet only through the proxy.\n"
                "OK   dns       The address 127.0.0.1 needs no name lookup.\n"
                "FAIL reach     The proxy does not accept connections. Check its address and "
                "port.\n"
                "FAIL proxy     The proxy " +
                    down + " does not accept connections. Check its address and port.\n");
    }
  });
}

TEST_F(Check, AResolverThatNeverAnswersKeepsTheBounds) {
  // A name server that takes the question and never answers, on the namespace's own loopback.
  net_->Run("127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", [&] {
    base::Fd silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(53);
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<const sockaddr*>(&where), sizeof where), 0);
    a_.def = "https://nowhere.velmora.test";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Checked({}),
              "FAIL internet  This computer has no network connection. Connect it to a network.\n"
              "FAIL dns       The name nowhere.velmora.test cannot be found. The network's name "
              "service may be blocked or down.\n"
              "FAIL reach     velmora does not answer in time. A firewall on this network may "
              "block it.\n"
              "OK   proxy     None set.\n");
    // Each look-up waits 30 s in the resolver; the check ends at its own bounds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  });
}

// The support report against the fake server: the body it posts and what it makes of answers.
TEST_F(Commands, SupportSend) {
  testkit::FakeServer server;
  a_.def = "http://127.0.0.1:" + std::to_string(server.port());
  a_.internetOK = [](const base::Context&) -> base::Task<bool> { co_return false; };
  a_.addresses = [] { return std::vector<std::string>{"10.0.0.5"}; };
  server.Answer("/link/v1/info", Json(200, std::string(kInfo)));
  struct Case {
    std::string name;
    ScriptedAnswer answer;
    std::string out;
  };
  const std::string refused = R"({"error":"Support did not take the report. Try again later."})"
                              "\n";
  ScriptedAnswer moved = Json(302, R"({"ref":"VL-4K7Q"})");
  moved.headers = {{"Location", "/elsewhere"}};
  const std::vector<Case> cases = {
      {"taken", Json(200, R"({"ref":"VL-4K7Q","other":1})"), "{\"ref\":\"VL-4K7Q\"}\n"},
      {"nine bytes", Json(200, R"({"ref":"VL-ABCDEF"})"), "{\"ref\":\"VL-ABCDEF\"}\n"},
      {"six bytes", Json(200, R"({"ref":"VL-ABC"})"), refused},
      {"ten bytes", Json(200, R"({"ref":"VL-ABCDEFG"})"), refused},
      {"another prefix", Json(200, R"({"ref":"XL-4K7Q"})"), refused},
      {"control character", Json(200, R"({"ref":"VL-4\u0007Q"})"), refused},
      {"not JSON", Json(200, "VL-4K7Q"), refused},
      {"past the cap", Json(200, R"({"ref":"VL-4K7Q","pad":")" + std::string(5000, 'x') + "\"}"),
       refused},
      {"rate limited", Json(429, R"({"ref":"VL-4K7Q"})"),
       R"({"error":"Too many reports from this network. Try again in an hour."})"
       "\n"},
      {"redirect", moved, refused},
  };
  for (const Case& c : cases) {
    server.Answer("/api/device/support", c.answer);
    EXPECT_EQ(RunCtx(supportSend, {"send", "--json"}),
              c.out == refused || c.out.find("error") != std::string::npos ? 1 : 0)
        << c.name;
    EXPECT_EQ(out_.str(), c.out) << c.name;
    EXPECT_EQ(err_.str(), "") << c.name;
  }
  std::size_t posts = 0;
  for (const auto& request : server.Requests()) {
    EXPECT_NE(request.target, "/elsewhere") << "a redirect is never followed";
    if (request.target != "/api/device/support") continue;
    ++posts;
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.Header("Content-Type"), "application/json");
    EXPECT_EQ(request.Header("User-Agent"), "velmora-connect/1.75.0 ()");
    EXPECT_EQ(
        request.body,
        R"({"steps":[)"
        R"({"id":"internet","ok":false,"text":"This computer has a network, but the internet does not answer."},)"
        R"({"id":"dns","ok":true,"text":"The address 127.0.0.1 needs no name lookup."},)"
        R"({"id":"reach","ok":true,"text":"velmora answers."},)"
        R"({"id":"proxy","ok":true,"text":"None set."}],)"
        R"("system":"windows 11 Pro","version":"1.75.0"})");
  }
  EXPECT_EQ(posts, cases.size()) << "one POST each";

  // No server answers: the network failure is the result.
  a_.def = "http://127.0.0.1:" + std::to_string(testkit::FreePort());
  EXPECT_EQ(RunCtx(supportSend, {"send", "--json"}), 1);
  EXPECT_EQ(
      out_.str(),
      R"({"error":"Support could not be reached. The server refused the connection. velmora may be down for a moment; try again soon."})"
      "\n");
}

TEST(ReachText, Sentences) {
  const auto transient = [](std::string kind, int status = 0) {
    return enrol::TransientError::New(
        {.Err = base::Error("x"), .Status = status, .Certificate = false, .Kind = std::move(kind)});
  };
  struct Case {
    std::optional<base::Error> err;
    bool proxy;
    std::string_view starts;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "velmora answers."},
      {enrol::ErrUpdateNeeded, false, "This version of velmora is too old"},
      {transient("proxy_auth"), true, "The proxy asks for a user name"},
      {transient("proxy_refused"), true, "The proxy does not accept connections."},
      {transient("proxy"), true, "The proxy did not open the way"},
      {transient("dns"), false, "The name of the server cannot be found."},
      {transient("certificate"), false, "The connection was changed on the way"},
      {transient("timeout"), false, "velmora does not answer in time."},
      {base::ErrDeadlineExceeded, false, "velmora does not answer in time."},
      {transient("reset"), false, "The network answers and then cuts the line."},
      {transient("refused"), true, "The proxy does not accept connections."},
      {transient("refused"), false, "The server refused the connection."},
      {transient("unreachable"), false, "There is no route to velmora"},
      {enrol::ProtocolError::New("a redirect", true), false, "Something on this network answered"},
      {transient("", 503), false, "velmora is not working right now."},
      {base::Error("anything"), false, "velmora cannot be reached from this network."},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(reachText(c.err, c.proxy).starts_with(c.starts)) << reachText(c.err, c.proxy);
  }
}

TEST(ReachText, LocalAddressesAndProxyAddress) {
  EXPECT_EQ(pickAddresses({"", "10.0.0.5", "fe80::1", "2001:db8::5"},
                          {"192.168.1.9", "10.0.0.5", "127.0.0.1", "169.254.3.3", "0.0.0.0",
                           "224.0.0.1", "172.16.0.2", "10.1.1.1", "10.2.2.2", "10.3.3.3"}),
            (std::vector<std::string>{"10.0.0.5", "2001:db8::5", "10.1.1.1", "10.2.2.2", "10.3.3.3",
                                      "172.16.0.2"}));
  for (const auto& [url, addr] : std::vector<std::pair<std::string, std::string>>{
           {"http://p.example", "p.example:80"},
           {"https://p.example", "p.example:443"},
           {"socks5://[fd00::1]", "[fd00::1]:1080"},
           {"socks5h://u@p.example:9", "p.example:9"}}) {
    const auto proxy = proxychoice::NormalizeProxy(url);
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxyAddr(*proxy), addr);
  }
}

}  // namespace
}  // namespace velmora::connect
