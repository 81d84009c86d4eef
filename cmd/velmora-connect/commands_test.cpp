// The administrator's everyday commands in-process: startup, server, screen use, unlink, proxy
// show, set and clear, and support send, against fake services and a fake server on loopback.
#include "cmd/velmora-connect/commands_testkit.h"

namespace velmora::connect {
namespace {

using namespace commandstest;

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

TEST_F(Proxy, ProxyTestInput) {
  // Nothing here reaches the server.
  a_.def = "https://127.0.0.1:1";
  int code_ = -1;
  const auto tested = [&](Args args, std::string input = "") {
    args.insert(args.begin(), "test");
    code_ = Run(std::move(args), std::move(input));
    return out_.str();
  };
  const std::string usage =
      "usage: velmora-connect proxy test <http|https|socks5|socks5h://[user@]host:port> "
      "[--password-stdin] [--json]\n";
  for (const Args& args : std::vector<Args>{
           {}, {"--json"}, {"-v", "http://p:1"}, {"http://p:1", "http://q:1"}, {"", "--json"}}) {
    EXPECT_EQ(tested(args), "");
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
    EXPECT_EQ(tested(c.args, c.input), c.out);
    EXPECT_EQ(code_, c.code);
  }
  terminal_ = true;
  EXPECT_EQ(tested({"http://u@p:1", "--password-stdin"}, "pw\n"),
            "--password-stdin reads a password sent to the program, not typed here.\n");
  a_.def = "http://127.0.0.1:8080";
  EXPECT_EQ(tested({"http://p:1"}),
            "This computer's server is on this computer; no proxy is used for it.\n");
  EXPECT_EQ(code_, 0);
  a_.def.clear();
  EXPECT_EQ(tested({"http://p:1", "--json"}),
            R"({"ok":false,"text":"No server is set on this computer."})"
            "\n");
  EXPECT_EQ(code_, 0);
}

TEST_F(Commands, CheckAndSupportUsage) {
  for (const Args& args : std::vector<Args>{{"--json", "extra"}, {"-v"}, {"json"}}) {
    EXPECT_EQ(RunCtx(check, args), 2);
    EXPECT_EQ(out_.str(), "");
    EXPECT_EQ(err_.str(), "usage: velmora-connect check [--json]\n");
  }
  EXPECT_EQ(RunCtx(supportSend, {"send"}), 2);
  EXPECT_EQ(err_.str(), "usage: velmora-connect support send --json\n");
  for (const Args& args : std::vector<Args>{{"--json", "send"}, {"send", "--json", "extra"}}) {
    EXPECT_EQ(RunCtx(supportSend, args), 2);
    EXPECT_EQ(out_.str(), "");
  }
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
