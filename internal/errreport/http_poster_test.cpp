#include "internal/errreport/http_poster.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/errreport/reporter.h"
#include "tests/testkit/fake_server.h"
#include "tests/testkit/proxies.h"
#include "tests/testkit/test_ca.h"

namespace velmora::errreport {
namespace {

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

testkit::ScriptedAnswer AnswerWith(int status, std::string body = "") {
  testkit::ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

class HttpPosterTest : public ::testing::Test {
 protected:
  std::unique_ptr<Reporter> Make(const testkit::FakeServer& server) {
    const std::string base = server.Url("");
    const std::size_t colon = base.find("://");
    const std::string address =
        fmt::format("{}://{}@{}/42", base.substr(0, colon), kKey,
                    base.substr(colon + 3, base.find('/', colon + 3) - colon - 3));
    auto poster = std::make_shared<HttpPoster>(
        HttpPosterOptions{.tls = net::TlsSettings{ca_.pem()}, .resolver = {}, .timeout = kTimeout});
    auto reporter = New(address, "1.75.0", "https://link.velmora.example",
                        {.poster = poster,
                         .clock = {},
                         .hidden = std::vector<std::string>{},
                         .timeout = kTimeout,
                         .protocol = "Tracker",
                         .env = [](std::string_view) { return std::string(); }});
    EXPECT_NE(reporter, nullptr) << address;
    return reporter;
  }

  static constexpr std::chrono::milliseconds kTimeout{2000};
  testkit::TestCa ca_;
};

void ExpectReport(const testkit::RecordedRequest& request) {
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/42/store/");
  EXPECT_EQ(request.Header("Content-Type"), "application/json");
  EXPECT_EQ(request.Header("X-Tracker-Auth"),
            fmt::format("Tracker tracker_version=7, tracker_client=velmora-connect/1.75.0, "
                        "tracker_key={}",
                        kKey));
  const auto event = json::Parse(request.body);
  ASSERT_TRUE(event) << request.body;
  EXPECT_EQ(event->Find("exception")->Find("values")->Items().at(0).Find("value")->AsString(),
            "the helper exited with code 3");
}

TEST_F(HttpPosterTest, ReachesAnHttpsEndpoint) {
  testkit::FakeServer server(ca_.IssueLoopback());
  server.Answer("/api/42/store/", AnswerWith(200, R"({"id":"x"})"));
  const auto reporter = Make(server);
  reporter->Capture("helper.exit", base::Error("the helper exited with code 3"));
  reporter->Flush();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ExpectReport(requests[0]);
}

TEST_F(HttpPosterTest, PlainHttpToThisComputerAndFailuresIgnored) {
  testkit::FakeServer server;
  server.Answer("/api/42/store/", AnswerWith(500, "down"));
  const auto reporter = Make(server);
  reporter->Capture("helper.exit", base::Error("the helper exited with code 3"));
  reporter->Flush();
  EXPECT_EQ(reporter->InFlight(), 0);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ExpectReport(requests[0]);
}

TEST_F(HttpPosterTest, GoesThroughTheStoredProxy) {
  testkit::FakeServer server(ca_.IssueLoopback());
  server.Answer("/api/42/store/", AnswerWith(200));
  const auto reporter = Make(server);
  const auto use_proxy = [&](std::uint16_t port) {
    const auto stored =
        proxychoice::NormalizeProxy(fmt::format("http://127.0.0.1:{}", port)).value();
    reporter->UseProxy(&stored);
  };

  use_proxy(testkit::FreePort());  // nothing listens there: the report cannot arrive
  reporter->Capture("helper.exit", base::Error("the helper exited with code 4"));
  reporter->Flush();
  EXPECT_TRUE(server.Requests().empty());

  auto proxy = testkit::StartTinyproxy({server.port()});
  ASSERT_TRUE(proxy) << proxy.error().Message();
  use_proxy(proxy->port());
  reporter->Capture("helper.exit", base::Error("the helper exited with code 3"));
  reporter->Flush();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  ExpectReport(requests[0]);
}

}  // namespace
}  // namespace velmora::errreport
