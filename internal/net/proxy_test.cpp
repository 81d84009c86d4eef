// Requests and WebSockets through real proxies that the tests start on 127.0.0.1.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>

#include "internal/net/http_client.h"
#include "internal/net/net_test_util.h"
#include "internal/net/websocket.h"
#include "tests/testkit/fake_server.h"
#include "tests/testkit/proxies.h"
#include "tests/testkit/run.h"
#include "tests/testkit/test_ca.h"

namespace velmora::net {
namespace {

using base::Result;
using base::Task;
using testing::FixedProxy;
using testing::KindName;
using testing::TestDialer;
using testkit::FakeServer;
using testkit::Login;
using testkit::ProxyProcess;
using testkit::RunTask;

const Login kLogin{"alice", "s3cret"};

std::unique_ptr<ProxyProcess> Started(Result<ProxyProcess> process) {
  if (!process) throw std::runtime_error(process.error().Message());
  return std::make_unique<ProxyProcess>(std::move(*process));
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ca_ = new testkit::TestCa();
    server_ = new FakeServer(ca_->IssueLoopback());
    server_->Answer("/link/v1/info", {.body = "{}"});
    server_->WebSocket("/link/v1/control", {.handler = [](testkit::WsPeer& peer) -> Task<void> {
                         while (auto message = co_await peer.Read()) {
                           co_await peer.Send(message->type, message->data);
                         }
                       }});
    const std::uint16_t port = server_->port();
    tinyproxy_ = Started(testkit::StartTinyproxy({port})).release();
    tinyproxy_login_ = Started(testkit::StartTinyproxy({port}, kLogin)).release();
    tinyproxy_elsewhere_ = Started(testkit::StartTinyproxy({1})).release();
    microsocks_ = Started(testkit::StartMicrosocks()).release();
    microsocks_login_ = Started(testkit::StartMicrosocks(kLogin)).release();
  }
  static void TearDownTestSuite() {
    for (ProxyProcess* p :
         {tinyproxy_, tinyproxy_login_, tinyproxy_elsewhere_, microsocks_, microsocks_login_}) {
      delete p;
    }
    delete server_;
    delete ca_;
  }

  static std::string At(const std::string& scheme, const ProxyProcess* proxy,
                        const std::string& login = "") {
    return scheme + "://" + login + "127.0.0.1:" + std::to_string(proxy->port());
  }

  Result<HttpResponse> Get(const std::string& proxy) {
    const HttpClient client(TestDialer(ca_->pem(), FixedProxy(proxy)));
    return RunTask(io_, client.Do(base::Context::Background(io_.get_executor()),
                                  {.url = server_->Url("/link/v1/info")}));
  }

  Result<WebSocket> Dial(const std::string& proxy) {
    return RunTask(io_, WebSocket::Dial(base::Context::Background(io_.get_executor()),
                                        TestDialer(ca_->pem(), FixedProxy(proxy)),
                                        server_->WsUrl("/link/v1/control"), {}));
  }

  boost::asio::io_context io_;
  static inline testkit::TestCa* ca_ = nullptr;
  static inline FakeServer* server_ = nullptr;
  static inline ProxyProcess* tinyproxy_ = nullptr;
  static inline ProxyProcess* tinyproxy_login_ = nullptr;
  static inline ProxyProcess* tinyproxy_elsewhere_ = nullptr;
  static inline ProxyProcess* microsocks_ = nullptr;
  static inline ProxyProcess* microsocks_login_ = nullptr;
};

TEST_F(ProxyTest, RequestsAndWebSocketsGoThroughEachProxy) {
  const std::string login = kLogin.user + ":" + kLogin.password + "@";
  for (const std::string& proxy : {
           At("http", tinyproxy_),
           At("http", tinyproxy_login_, login),
           At("socks5", microsocks_),
           At("socks5h", microsocks_),
           At("socks5", microsocks_login_, login),
       }) {
    const std::size_t before = server_->Requests().size();
    auto response = Get(proxy);
    ASSERT_TRUE(response) << proxy << ": " << response.error().Message();
    EXPECT_EQ(response->status, 200) << proxy;
    EXPECT_EQ(server_->Requests().size(), before + 1) << proxy;

    auto ws = Dial(proxy);
    ASSERT_TRUE(ws) << proxy << ": " << ws.error().Message();
    const auto ctx = base::Context::Background(io_.get_executor());
    ASSERT_TRUE(RunTask(io_, ws->Write(ctx, WsType::kText, "through")));
    auto echo = RunTask(io_, ws->Read(ctx));
    ASSERT_TRUE(echo) << proxy;
    EXPECT_EQ(echo->data, "through");
  }
}

TEST_F(ProxyTest, ProxyFailuresHaveTheirKind) {
  struct Case {
    std::string proxy;
    std::string kind;
    int proxy_status;
  };
  const std::string closed = "127.0.0.1:" + std::to_string(testkit::FreePort());
  const Case cases[] = {
      // tinyproxy answers a wrong login with 401 rather than 407.
      {At("http", tinyproxy_login_), "proxy_auth", 407},
      {At("http", tinyproxy_login_, "alice:wrong@"), "proxy_auth", 401},
      {At("http", tinyproxy_elsewhere_), "proxy", 403},
      {At("socks5", microsocks_login_), "proxy_auth", 0},
      {At("socks5", microsocks_login_, "alice:wrong@"), "proxy_auth", 0},
      {"http://" + closed, "proxy_refused", 0},
      {"socks5://" + closed, "proxy_refused", 0},
  };
  for (const Case& c : cases) {
    const std::size_t before = server_->Requests().size();
    auto response = Get(c.proxy);
    EXPECT_EQ(KindName(response), c.kind) << c.proxy;
    if (!response) {
      const auto* failure = base::As<Failure>(response.error());
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->proxy_status, c.proxy_status) << c.proxy;
    }

    // The proxy's answer to CONNECT is never taken for the server's answer to an upgrade.
    auto ws = Dial(c.proxy);
    ASSERT_FALSE(ws) << c.proxy;
    EXPECT_EQ(base::As<RefusedUpgrade>(ws.error()), nullptr) << c.proxy;
    EXPECT_EQ(KindName(ws), c.kind) << c.proxy;
    EXPECT_EQ(server_->Requests().size(), before) << c.proxy;
  }
}

// A proxy on 127.0.0.1 that takes connections and never says a word: CONNECT, the SOCKS greeting
// and a TLS handshake all stall. With full_queue it takes none either, so a connect stalls too.
class SilentProxy {
 public:
  explicit SilentProxy(bool full_queue = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("silent proxy: no listener");
    }
    port_ = ntohs(address.sin_port);
    // Connections that are never taken fill the accept queue; later ones get no answer at all.
    for (int i = 0; full_queue && i < 3; ++i) {
      const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      (void)::connect(client, reinterpret_cast<sockaddr*>(&address), size);
      fillers_.push_back(client);
    }
  }
  ~SilentProxy() {
    for (const int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  SilentProxy(const SilentProxy&) = delete;
  SilentProxy& operator=(const SilentProxy&) = delete;

  std::string Url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

TEST_F(ProxyTest, AProxyThatNeverAnswersInTimeIsAProxyFailure) {
  // The whole request's bound ends first, long before the connection attempt's own.
  constexpr auto kBound = std::chrono::milliseconds(150);
  const SilentProxy silent;
  const SilentProxy unreachable(/*full_queue=*/true);
  for (const std::string& proxy : {silent.Url("http"), silent.Url("socks5"), silent.Url("socks5h"),
                                   silent.Url("https"), unreachable.Url("http")}) {
    const HttpClient client(TestDialer(ca_->pem(), FixedProxy(proxy)), {.timeout = kBound});
    auto response = RunTask(io_, client.Do(base::Context::Background(io_.get_executor()),
                                           {.url = server_->Url("/link/v1/info")}));
    EXPECT_EQ(KindName(response), "proxy") << proxy;
    ASSERT_FALSE(response);
    EXPECT_TRUE(TimedOut(response.error())) << proxy;

    const auto bound = base::Context::Background(io_.get_executor()).WithTimeout(kBound);
    auto ws = RunTask(io_, WebSocket::Dial(bound, TestDialer(ca_->pem(), FixedProxy(proxy)),
                                           server_->WsUrl("/link/v1/control"), {}));
    EXPECT_EQ(KindName(ws), "proxy") << proxy;
    ASSERT_FALSE(ws);
    EXPECT_TRUE(TimedOut(ws.error())) << proxy;
  }

  // Once the tunnel is up, a time-out is the server's again (the bound leaves the tunnel and
  // the handshake time enough on a loaded machine).
  server_->Answer("/slow", {.body = "{}", .delay = std::chrono::milliseconds(20000)});
  const HttpClient client(TestDialer(ca_->pem(), FixedProxy(At("http", tinyproxy_))),
                          {.timeout = std::chrono::milliseconds(4000)});
  auto slow = RunTask(io_, client.Do(base::Context::Background(io_.get_executor()),
                                     {.url = server_->Url("/slow")}));
  EXPECT_EQ(KindName(slow), "timeout");
}

TEST_F(ProxyTest, AFailedProxyChoiceFailsTheDial) {
  const proxychoice::ProxyFunc broken = [](std::string_view) -> Result<proxychoice::ProxyRef> {
    return base::Fail("the proxy setting cannot be read");
  };
  const std::size_t before = server_->Requests().size();
  const HttpClient client(TestDialer(ca_->pem(), broken));
  auto response = RunTask(io_, client.Do(base::Context::Background(io_.get_executor()),
                                         {.url = server_->Url("/link/v1/info")}));
  ASSERT_FALSE(response);
  EXPECT_EQ(KindName(response), "proxy");
  EXPECT_NE(response.error().Message().find("the proxy setting cannot be read"), std::string::npos);
  auto ws = RunTask(
      io_, WebSocket::Dial(base::Context::Background(io_.get_executor()),
                           TestDialer(ca_->pem(), broken), server_->WsUrl("/link/v1/control"), {}));
  EXPECT_EQ(KindName(ws), "proxy");
  EXPECT_EQ(server_->Requests().size(), before);
}

}  // namespace
}  // namespace velmora::net
