// The commands that reach the network, inside network namespaces of the test's own with their
// own /etc/hosts and resolv.conf: check (no network, an internet that answers, the
// environment's proxy, a name server that never answers) and proxy test through real tinyproxy
// and microsocks.
#include "cmd/velmora-connect/commands_testkit.h"
#include "tests/testkit/private_net.h"

namespace velmora::connect {
namespace {

using namespace commandstest;

// check and support

// A namespace of the test's own (only lo up) with its own /etc/hosts and resolv.conf.
base::Result<std::unique_ptr<testkit::PrivateNet>> MakeNet() {
  static int made = 0;
  return testkit::PrivateNet::Make("vcmd-" + std::to_string(::getpid()) + "-" +
                                   std::to_string(++made));
}

// Runs fn inside; a failure to get there fails the test.
void RunInside(const testkit::PrivateNet& net, std::string_view hosts, std::string_view resolv,
               const std::function<void()>& fn) {
  const auto ran = net.Run(hosts, resolv, fn);
  ASSERT_TRUE(ran) << ran.error().Message();
}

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

class Check : public Commands {
 public:
  void SetUp() override {
    Commands::SetUp();
    auto net = MakeNet();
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

  std::unique_ptr<testkit::PrivateNet> net_;
  testkit::TestCa ca_;
  int code_ = -1;
};

TEST_F(Check, NoNetworkAtAll) {
  RunInside(*net_, "127.0.0.1 localhost\n", "", [&] {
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
  RunInside(*net_, "127.0.0.1 localhost\n127.0.0.1 velmora.test\n", "", [&] {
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
  RunInside(*net_, "127.0.0.1 localhost\n127.0.0.1 velmora.test\n", "", [&] {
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
  RunInside(
      *net_, "127.0.0.1 localhost\n", "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n", [&] {
        const auto silent = testkit::SilentNameServer();
        ASSERT_TRUE(silent) << silent.error().Message();
        a_.def = "https://nowhere.velmora.test";
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(
            Checked({}),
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

// proxy test

// A link server behind TLS that answers info, inside a namespace of the test's own, for proxy
// test through real proxies started there.
class Reach : public Proxy {
 public:
  void SetUp() override {
    Proxy::SetUp();
    auto net = MakeNet();
    if (!net) GTEST_SKIP() << "no network namespace for the test: " << net.error().Message();
    net_ = std::move(*net);
    a_.tls = net::TlsSettings{ca_.pem()};
  }
  // fn runs inside, with the server up and the record pointing at it.
  void Inside(const std::function<void()>& fn) {
    RunInside(*net_, "127.0.0.1 localhost\n", "", [&] {
      server_ = std::make_unique<testkit::FakeServer>(ca_.IssueLoopback());
      server_->Answer("/link/v1/info", Json(200, std::string(kInfo)));
      a_.def = "https://127.0.0.1:" + std::to_string(server_->port());
      fn();
      server_.reset();
    });
  }
  std::string Test(Args args, std::string input = "") {
    args.insert(args.begin(), "test");
    code_ = Run(std::move(args), std::move(input));
    return out_.str();
  }

  std::unique_ptr<testkit::PrivateNet> net_;
  testkit::TestCa ca_;
  std::unique_ptr<testkit::FakeServer> server_;
  int code_ = -1;
};

TEST_F(Reach, ProxyTestThroughRealProxies) {
  Inside([&] {
    auto tiny = testkit::StartTinyproxy({server_->port()});
    ASSERT_TRUE(tiny) << tiny.error().Message();
    auto guarded = testkit::StartTinyproxy({server_->port()}, testkit::Login{"alice", "s3cr3t-pw"});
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
  });
}

}  // namespace
}  // namespace velmora::connect
