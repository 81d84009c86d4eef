#include "internal/net/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "internal/net/dial_internal.h"
#include "internal/net/net_test_util.h"
#include "tests/testkit/connect_proxy.h"
#include "tests/testkit/fake_server.h"
#include "tests/testkit/proxies.h"
#include "tests/testkit/run.h"
#include "tests/testkit/test_ca.h"

namespace velmora::net {
namespace {

using testing::KindName;
using testing::TestDialer;
using testkit::FakeServer;
using testkit::RunTask;
using testkit::ScriptedAnswer;

class HttpClientTest : public ::testing::Test {
 protected:
  base::Result<HttpResponse> Do(const HttpClient& client, HttpRequest request) {
    const auto ctx = base::Context::Background(io_.get_executor());
    return RunTask(io_, client.Do(ctx, std::move(request)));
  }
  base::Result<HttpResponse> Get(const std::string& url, HttpClientOptions options = {}) {
    return Do(HttpClient(TestDialer(ca_.pem()), options), HttpRequest{.url = url});
  }

  boost::asio::io_context io_;
  testkit::TestCa ca_;
  FakeServer server_{ca_.Issue({"localhost", "velmora.test"}, {"127.0.0.1"})};
};

TEST_F(HttpClientTest, SendsTheRequestAndReadsTheAnswer) {
  server_.Answer("/link/v1/info", {.status = 200,
                                   .body = R"({"ok":true})",
                                   .date = "Sun, 06 Nov 1994 08:49:37 GMT",
                                   .headers = {{"X-Extra", "1"}}});
  const HttpClient client(TestDialer(ca_.pem()));
  auto response = Do(client, {.method = "POST",
                              .url = server_.Url("/link/v1/info?device=d_1"),
                              .headers = {{"User-Agent", "velmora-connect/1.75.0 (test)"}},
                              .body = "{}"});
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");
  EXPECT_EQ(response->Header("content-type"), "application/json");
  EXPECT_EQ(response->Header("X-Extra"), "1");
  ASSERT_TRUE(response->date);
  EXPECT_EQ(response->date->time_since_epoch().count(), 784111777);

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/link/v1/info?device=d_1");
  EXPECT_EQ(requests[0].body, "{}");
  EXPECT_EQ(requests[0].Header("User-Agent"), "velmora-connect/1.75.0 (test)");
  EXPECT_EQ(requests[0].Header("Host"), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(HttpClientTest, VerifiesTheNameGivenByTheResolver) {
  server_.Answer("/", {.body = "{}"});
  auto response = Get("https://velmora.test:" + std::to_string(server_.port()) + "/");
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(server_.Requests().at(0).Header("Host"),
            "velmora.test:" + std::to_string(server_.port()));
}

TEST_F(HttpClientTest, CertificateFailuresHaveTheirKind) {
  const testkit::TestCa stranger("someone else");
  struct Case {
    const char* name;
    testkit::CertKey cert;
  };
  const Case cases[] = {
      {"untrusted authority", stranger.IssueLoopback()},
      {"another host name", ca_.Issue({"elsewhere.test"}, {})},
  };
  for (const Case& c : cases) {
    FakeServer server(c.cert);
    auto response = Get(server.Url("/"));
    EXPECT_EQ(KindName(response), "certificate") << c.name;
    EXPECT_TRUE(server.Requests().empty()) << c.name;
  }
}

TEST_F(HttpClientTest, ConnectionFailuresHaveTheirKind) {
  auto refused = Get("https://127.0.0.1:" + std::to_string(testkit::FreePort()) + "/");
  EXPECT_EQ(KindName(refused), "refused") << (refused ? "" : refused.error().Message());
  EXPECT_EQ(refused.error().Message().find("proxy"), std::string::npos);

  auto unknown = Get("https://nowhere.test/");
  EXPECT_EQ(KindName(unknown), "dns");

  server_.Answer("/slow", {.body = "{}", .delay = std::chrono::milliseconds(2000)});
  auto slow = Get(server_.Url("/slow"), {.timeout = std::chrono::milliseconds(50)});
  EXPECT_EQ(KindName(slow), "timeout");
}

TEST_F(HttpClientTest, AnEndedContextGivesItsOwnCause) {
  server_.Answer("/slow", {.body = "{}", .delay = std::chrono::milliseconds(2000)});
  const HttpClient client(TestDialer(ca_.pem()));
  const auto ctx = base::Context::Background(io_.get_executor()).WithCancel();
  const base::Error stop("stopped by the test");
  boost::asio::steady_timer timer(io_, std::chrono::milliseconds(30));
  timer.async_wait([&](auto) { ctx.Cancel(stop); });
  auto response = RunTask(io_, client.Do(ctx, {.url = server_.Url("/slow")}));
  ASSERT_FALSE(response);
  EXPECT_TRUE(base::Is(response.error(), stop));
}

TEST_F(HttpClientTest, BodyIsLimited) {
  server_.Answer("/exact", {.body = std::string(4096, 'a')});
  server_.Answer("/over", {.body = std::string(4097, 'b')});
  server_.Answer("/over-unsized", {.body = std::string(100000, 'c'), .no_length = true});
  auto exact = Get(server_.Url("/exact"));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->body.size(), 4096u);
  EXPECT_FALSE(exact->body_too_large);
  for (const char* path : {"/over", "/over-unsized"}) {
    auto over = Get(server_.Url(path));
    ASSERT_TRUE(over) << path;
    EXPECT_TRUE(over->body_too_large) << path;
    EXPECT_EQ(over->body.size(), 4096u) << path;
    EXPECT_FALSE(over->body_error) << path;
  }
}

TEST_F(HttpClientTest, CutOffBodyKeepsTheStatus) {
  server_.Answer("/cut", {.status = 404,
                          .body = "{\"error\":",
                          .headers = {{"Content-Length", "100"}},
                          .no_length = true});
  auto cut = Get(server_.Url("/cut"));
  ASSERT_TRUE(cut) << cut.error().Message();
  EXPECT_EQ(cut->status, 404);
  ASSERT_TRUE(cut->body_error);
  EXPECT_EQ(KindOf(*cut->body_error), FailureKind::kReset);
}

TEST_F(HttpClientTest, HeaderIsLimited) {
  server_.Answer("/big", {.headers = {{"X-Big", std::string(17000, 'h')}}});
  server_.Answer("/fits", {.headers = {{"X-Big", std::string(15000, 'h')}}});
  auto big = Get(server_.Url("/big"));
  ASSERT_FALSE(big);
  EXPECT_TRUE(base::Is(big.error(), ErrHeaderTooLarge));
  EXPECT_TRUE(Get(server_.Url("/fits")));
}

TEST_F(HttpClientTest, RedirectIsHandedBackNotFollowed) {
  server_.Answer("/moved", {.status = 302, .headers = {{"Location", server_.Url("/target")}}});
  server_.Answer("/target", {.body = "{}"});
  auto moved = Get(server_.Url("/moved"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST_F(HttpClientTest, PlainHttpOnlyToThisComputer) {
  FakeServer plain;
  plain.Answer("/", {.body = "{}"});
  for (const std::string host : {"127.0.0.1", "localhost", "LOCALHOST."}) {
    auto local = Get("http://" + host + ":" + std::to_string(plain.port()) + "/");
    EXPECT_TRUE(local) << host << ": " << local.error().Message();
  }
  auto far = Get("http://velmora.test:" + std::to_string(plain.port()) + "/");
  ASSERT_FALSE(far);
  EXPECT_EQ(KindOf(far.error()), std::nullopt);
  EXPECT_EQ(plain.Requests().size(), 3u);
}

TEST_F(HttpClientTest, HttpsProxyCarriesTlsInsideTls) {
  server_.Answer("/", {.body = "{}"});
  const testkit::ConnectProxy proxy(ca_.IssueLoopback());
  const HttpClient client(TestDialer(ca_.pem(), testing::FixedProxy(proxy.Url())));
  auto response = Do(client, {.url = server_.Url("/")});
  ASSERT_TRUE(response) << response.error().Message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(proxy.Tunnels(), 1);

  // The proxy's own certificate is checked like a server's.
  const testkit::TestCa stranger("someone else");
  const testkit::ConnectProxy untrusted(stranger.IssueLoopback());
  const HttpClient wary(TestDialer(ca_.pem(), testing::FixedProxy(untrusted.Url())));
  EXPECT_EQ(KindName(Do(wary, {.url = server_.Url("/")})), "certificate");
  EXPECT_EQ(untrusted.Tunnels(), 0);
}

TEST_F(HttpClientTest, ProxyRefusalIsNotTheServersAnswer) {
  const testkit::ConnectProxy proxy(std::nullopt, 403);
  const HttpClient client(TestDialer(ca_.pem(), testing::FixedProxy(proxy.Url())));
  auto response = Do(client, {.url = server_.Url("/")});
  ASSERT_FALSE(response);
  EXPECT_EQ(KindOf(response.error()), FailureKind::kProxy);
  ASSERT_NE(base::As<Failure>(response.error()), nullptr);
  EXPECT_EQ(base::As<Failure>(response.error())->proxy_status, 403);
  EXPECT_TRUE(server_.Requests().empty());
}

// The failures of the operations of a dial: the same error code has another kind on the way to
// the proxy, and a time-out there still tells that it was one.
TEST(OpFailureTest, KindsOnTheWayToTheProxy) {
  namespace err = boost::asio::error;
  boost::asio::io_context io;
  const auto ctx = base::Context::Background(io.get_executor());
  const struct {
    detail::error_code ec;
    bool via_proxy;
    std::string kind;
    bool timed_out;
  } cases[] = {
      {err::connection_refused, false, "refused", false},
      {err::connection_refused, true, "proxy_refused", false},
      {err::timed_out, false, "timeout", true},
      {err::timed_out, true, "proxy", true},
      {err::connection_reset, false, "reset", false},
      {err::connection_reset, true, "proxy", false},
      {err::eof, false, "reset", false},
      {err::host_unreachable, false, "unreachable", false},
      {err::host_not_found, true, "dns", false},
  };
  for (const auto& c : cases) {
    const base::Error failure = detail::OpFailure(ctx, c.ec, "step", c.via_proxy);
    EXPECT_EQ(KindWord(KindOf(failure).value_or(FailureKind::kOther)), c.kind) << c.ec.message();
    EXPECT_EQ(TimedOut(failure), c.timed_out) << c.ec.message();
  }
}

TEST(HttpDateTest, ReadsTheThreeFormsOnly) {
  const std::int64_t expected = 784111777;
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    const auto parsed = ParseHttpDate(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(parsed->time_since_epoch().count(), expected) << text;
  }
  for (const char* text : {"", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 24:00:00 GMT",
                           "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 6 Nov 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 08:49:37 GMT trailing", "1994-11-06T08:49:37Z"}) {
    EXPECT_FALSE(ParseHttpDate(text)) << text;
  }
  EXPECT_EQ(ParseHttpDate("Tuesday, 01-Jan-30 00:00:00 GMT")->time_since_epoch().count(),
            1893456000);
}

TEST(PinLoopbackTest, OnlyLocalhostIsPinned) {
  EXPECT_EQ(PinLoopback("localhost"), "127.0.0.1");
  EXPECT_EQ(PinLoopback("LocalHost."), "127.0.0.1");
  EXPECT_EQ(PinLoopback("localhost.."), "localhost..");
  EXPECT_EQ(PinLoopback("::1"), "::1");
  EXPECT_EQ(PinLoopback("velmora.test"), "velmora.test");
}

}  // namespace
}  // namespace velmora::net
