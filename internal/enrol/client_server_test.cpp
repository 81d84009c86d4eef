// The link API client against a scripted HTTPS server.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <map>
#include <vector>

#include "internal/enrol/client.h"
#include "internal/enrol/errors.h"
#include "internal/enrol/protocol.h"
#include "internal/proxychoice/proxy.h"
#include "internal/sign/input.h"
#include "internal/sign/key.h"
#include "tests/testkit/fake_server.h"
#include "tests/testkit/proxies.h"
#include "tests/testkit/run.h"
#include "tests/testkit/test_ca.h"

namespace velmora::enrol {
namespace {

using namespace std::chrono_literals;
using testkit::ScriptedAnswer;

const std::string kDevice = "d_abcdefghijklmnopqrstuA";
const std::string kEnrolment = "e_abcdefghijklmnopqrstuQ";
const std::string kNonce = std::string(42, 'n') + "A";
const std::string kFingerprint = "ABCD-EFGH";

// One word for what a call gave, so that tables can name it.
std::string Outcome(const base::Error& err) {
  if (const auto* p = base::As<ProtocolError>(err)) {
    return (p->Redirect ? "redirect: " : "protocol: ") + p->What;
  }
  if (const auto* s = base::As<StateError>(err)) return "state: " + s->State;
  if (const auto* r = base::As<RateLimitedError>(err)) return fmt::format("rate: {}", r->RetryIn);
  if (const auto* t = base::As<TransientError>(err)) {
    return fmt::format("transient {} {}{}: {}", t->Status, t->Kind,
                       t->Certificate ? " certificate" : "", err.Message());
  }
  return err.Message();
}
template <typename T>
std::string Outcome(const base::Result<T>& result) {
  return result ? "ok" : Outcome(result.error());
}

std::string NonceAnswer(std::string_view expires_in) {
  return fmt::format(R"({{"nonce":"{}","expires_in":{}}})", kNonce, expires_in);
}

class LinkApiTest : public ::testing::Test {
 protected:
  Client MakeClient(const std::string& server,
                    const std::optional<proxychoice::ProxyURL>& proxy = std::nullopt,
                    std::chrono::milliseconds timeout = 5s, const std::string& trusted = "") {
    auto client =
        NewClient(server, "1.75.0", "windows/amd64",
                  net::TlsSettings{trusted.empty() ? ca_.pem() : trusted}, timeout, proxy);
    if (!client) throw std::runtime_error(client.error().Message());
    return std::move(*client);
  }
  template <typename T>
  T Run(base::Task<T> task) {
    return testkit::RunTask(io_, std::move(task));
  }
  base::Context Ctx() { return base::Context::Background(io_.get_executor()); }

  base::Result<std::string> Nonce() { return Run(client_.Nonce(Ctx(), kDevice)); }
  void AnswerNonce(ScriptedAnswer answer) { server_.Answer(std::string(kNoncePath), answer); }

  boost::asio::io_context io_;
  testkit::TestCa ca_;
  testkit::FakeServer server_{ca_.IssueLoopback()};
  Client client_ = MakeClient(server_.Url(""));
};

TEST_F(LinkApiTest, SendsTheLinkHeaders) {
  AnswerNonce({.body = NonceAnswer("30")});
  ASSERT_EQ(Outcome(Nonce()), "ok");
  server_.Answer(std::string(kClaimPath), {.status = 404, .body = R"({"error":"invalid_code"})"});
  const ClaimRequest request{.Code = "ABCDEF123",
                             .PublicKey = "pk",
                             .Hostname = "desk \"7\"",
                             .OS = "windows 11 Pro",
                             .Version = "1.75.0"};
  EXPECT_TRUE(base::Is(Run(client_.Claim(Ctx(), kFingerprint, request)).error(), ErrInvalidCode));

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/link/v1/nonce?device=" + kDevice);
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Velmora-Link-Protocol"), "1");
    EXPECT_EQ(r.Header("User-Agent"), "velmora-connect/1.75.0 (windows/amd64)");
    EXPECT_EQ(r.Header("Accept"), "application/json");
    EXPECT_EQ(r.Header("Authorization"), std::nullopt);
  }
  EXPECT_EQ(requests[0].Header("Content-Type"), std::nullopt);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"code":"ABCDEF123","public_key":"pk","hostname":"desk \"7\"",)"
                              R"("os":"windows 11 Pro","version":"1.75.0"})");
}

TEST_F(LinkApiTest, RequestStepRules) {
  const std::string padded = NonceAnswer("30");
  const struct {
    const char* name;
    ScriptedAnswer answer;
    std::string want;
  } cases[] = {
      {"redirect",
       {.status = 302, .headers = {{"Location", "https://elsewhere.test/"}}},
       "redirect: a redirect (HTTP 302); redirects are never followed"},
      {"server error",
       {.status = 503, .content_type = "text/html", .body = "<html>"},
       "transient 503 : the server could not be reached: HTTP 503"},
      {"4096 bytes", {.body = padded + std::string(4096 - padded.size(), ' ')}, "ok"},
      {"4097 bytes",
       {.body = padded + std::string(4097 - padded.size(), ' ')},
       "protocol: an answer larger than 4096 bytes"},
      {"charset", {.content_type = "application/json; charset=utf-8", .body = padded}, "ok"},
      {"upper case", {.content_type = "APPLICATION/JSON", .body = padded}, "ok"},
      {"text",
       {.content_type = "text/plain", .body = padded},
       "protocol: an answer that is not JSON (HTTP 200)"},
      {"no type",
       {.content_type = "", .body = padded},
       "protocol: an answer that is not JSON (HTTP 200)"},
      {"error not JSON",
       {.status = 404, .content_type = "text/plain", .body = "no"},
       "protocol: an answer that is not JSON (HTTP 404)"},
      {"update needed",
       {.status = 426, .body = R"({"error":"update_needed"})"},
       ErrUpdateNeeded.Message()},
      {"other 426",
       {.status = 426, .body = R"({"error":"upgrade"})"},
       "protocol: a 426 answer that is not link's"},
      {"426 with unknown key",
       {.status = 426, .body = R"({"error":"update_needed","x":1})"},
       "protocol: a 426 answer that is not link's"},
      {"cut off",
       {.body = R"({"nonce":)", .headers = {{"Content-Length", "100"}}, .no_length = true},
       "transient 0 : the server could not be reached: the answer was cut off"},
      {"rate limited",
       {.status = 429, .body = R"({"error":"rate_limited","retry_in":3600})"},
       "rate: 3600"},
  };
  for (const auto& c : cases) {
    AnswerNonce(c.answer);
    EXPECT_EQ(Outcome(Nonce()), c.want) << c.name;
  }
  // A redirect is handed back, never followed: one request per case.
  EXPECT_EQ(server_.Requests().size(), std::size(cases));
}

TEST_F(LinkApiTest, NonceAnswerChecks) {
  const std::string refused = "protocol: a nonce answer without a well-formed nonce and life";
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {NonceAnswer("1"), "ok"},
      {NonceAnswer("60"), "ok"},
      {NonceAnswer("0"), refused},
      {NonceAnswer("61"), refused},
      {NonceAnswer("null"), refused},
      {R"({"nonce":"short","expires_in":30})", refused},
      {R"({"expires_in":30})", refused},
      {fmt::format(R"({{"nonce":"{0}","nonce":"{0}","expires_in":30}})", kNonce),
       "protocol: an answer with a field twice"},
      {fmt::format(R"({{"Nonce":"{}","expires_in":30}})", kNonce),
       "protocol: an answer with unexpected content"},
      {NonceAnswer("30") + NonceAnswer("30"), "protocol: an answer with text after the object"},
  };
  for (const auto& c : cases) {
    AnswerNonce({.body = c.body});
    const auto nonce = Nonce();
    EXPECT_EQ(Outcome(nonce), c.want) << c.body;
    if (nonce) {
      EXPECT_EQ(*nonce, kNonce);
    }
  }
  const auto before = server_.Requests().size();
  EXPECT_EQ(Outcome(Run(client_.Nonce(Ctx(), "d_short"))), "malformed device id");
  EXPECT_EQ(server_.Requests().size(), before);
}

TEST_F(LinkApiTest, InfoChecksAndServerTime) {
  const std::string kUpdate = ErrUpdateNeeded.Message();
  const std::string kNoInfo = "protocol: an info answer without protocols or minimum version";
  const std::string many = "[1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17]";
  const struct {
    std::string protocols;
    std::string min;
    std::string want;
  } cases[] = {
      {"[1]", "\"1.75.0\"", "ok"},
      {"[2,1]", "\"0.1.0\"", "ok"},
      {"[2]", "\"1.0.0\"", kUpdate},
      {"[1]", "\"1.75.1\"", kUpdate},
      {"[1]", "\"2.0.0\"", kUpdate},
      {many, "\"1.0.0\"", kNoInfo},
      {"[]", "\"1.0.0\"", kNoInfo},
      {"[1]", "\"1.0\"", kNoInfo},
      {"[1]", "null", kNoInfo},
      {"[1.5]", "\"1.0.0\"", "protocol: an answer with unexpected content"},
  };
  for (const auto& c : cases) {
    server_.Answer(
        std::string(kInfoPath),
        {.body = fmt::format(R"({{"protocols":{},"min_connector":{}}})", c.protocols, c.min)});
    EXPECT_EQ(Outcome(Run(client_.Info(Ctx()))), c.want) << c.protocols << " " << c.min;
  }

  // Version numbers compare as numbers.
  const Client newer = MakeClient(server_.Url(""));
  server_.Answer(std::string(kInfoPath), {.body = R"({"protocols":[1],"min_connector":"1.9.0"})"});
  auto ten =
      NewClient(server_.Url(""), "1.10.0", "", net::TlsSettings{ca_.pem()}, 5s, std::nullopt);
  ASSERT_TRUE(ten);
  EXPECT_EQ(Outcome(Run(ten->Info(Ctx()))), "ok");

  constexpr std::int64_t kThen = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::string ok = R"({"protocols":[1],"min_connector":"1.0.0"})";
  const struct {
    ScriptedAnswer answer;
    std::optional<std::int64_t> time;
    std::string want;
  } dates[] = {
      {{.body = ok, .date = "Sun, 06 Nov 1994 08:49:37 GMT"}, kThen, "ok"},
      {{.body = ok, .date = "Sunday, 06-Nov-94 08:49:37 GMT"}, kThen, "ok"},
      {{.body = ok, .date = "Sun Nov  6 08:49:37 1994"}, kThen, "ok"},
      {{.body = ok, .date = "yesterday"}, std::nullopt, "ok"},
      {{.body = ok}, std::nullopt, "ok"},
      // The time survives a failed check of an answer that arrived.
      {{.body = R"({"protocols":[2],"min_connector":"1.0.0"})",
        .date = "Sun, 06 Nov 1994 08:49:37 GMT"},
       kThen,
       kUpdate},
      {{.status = 404, .body = R"({"error":"nope"})", .date = "Sun, 06 Nov 1994 08:49:37 GMT"},
       kThen,
       "protocol: an unexpected answer (HTTP 404)"},
      {{.status = 503, .date = "Sun, 06 Nov 1994 08:49:37 GMT"},
       std::nullopt,
       "transient 503 : the server could not be reached: HTTP 503"},
  };
  for (const auto& d : dates) {
    server_.Answer(std::string(kInfoPath), d.answer);
    const InfoDateResult got = Run(newer.InfoDate(Ctx()));
    EXPECT_EQ(Outcome(got.Check), d.want) << d.answer.body;
    EXPECT_EQ(
        got.ServerTime ? std::optional(got.ServerTime->time_since_epoch().count()) : std::nullopt,
        d.time)
        << d.answer.date.value_or("no date");
  }
}

// A claim answer from raw JSON member values; a value of "-" leaves the member out.
std::string ClaimAnswer(const std::map<std::string, std::string>& changes) {
  const std::vector<std::pair<std::string, std::string>> members = {
      {"enrolment_id", '"' + kEnrolment + '"'},  {"nonce", '"' + kNonce + '"'},
      {"account", R"("Ada Lovelace")"},          {"workspace", R"("Analytical Engines")"},
      {"fingerprint", '"' + kFingerprint + '"'}, {"expires_in", "600"}};
  std::string out;
  for (const auto& [key, value] : members) {
    const auto it = changes.find(key);
    const std::string& v = it == changes.end() ? value : it->second;
    if (v == "-") continue;
    out += fmt::format("{}\"{}\":{}", out.empty() ? "{" : ",", key, v);
  }
  return out + "}";
}

TEST_F(LinkApiTest, ClaimChecksInOrder) {
  const std::string long_account = '"' + std::string(65, 'a') + '"';
  const struct {
    std::map<std::string, std::string> changes;
    std::string want;
  } cases[] = {
      {{}, "ok"},
      {{{"expires_in", "0"}}, "ok"},
      {{{"account", '"' + std::string(64, 'a') + '"'}}, "ok"},
      {{{"workspace", "-"}}, "protocol: a claim answer with a missing field"},
      {{{"workspace", "null"}}, "protocol: a claim answer with a missing field"},
      {{{"enrolment_id", R"("e_short")"}, {"nonce", R"("bad")"}},
       "protocol: a malformed enrolment id"},
      {{{"nonce", R"("bad")"}, {"account", "\"\""}}, "protocol: a malformed nonce"},
      {{{"account", long_account}, {"expires_in", "601"}},
       "protocol: the account must be 1 to 64 characters"},
      {{{"account", R"("Ada\u202eEvil")"}}, "protocol: the account has control or bidi characters"},
      {{{"account", R"("Ada\ufffd")"}}, "protocol: the account has control or bidi characters"},
      {{{"workspace", "\"\""}}, "protocol: the workspace name must be 1 to 64 characters"},
      {{{"expires_in", "601"}, {"fingerprint", R"("x")"}},
       "protocol: an expiry outside 0 to 600 seconds"},
      {{{"expires_in", "-1"}}, "protocol: an expiry outside 0 to 600 seconds"},
      {{{"fingerprint", R"("abcd-efgh")"}},
       "protocol: the server's fingerprint of this computer's key differs from the key's own"},
      {{{"extra", "1"}}, "ok"},  // not a member of the answer form: see below
  };
  for (const auto& c : cases) {
    const std::string body = ClaimAnswer(c.changes);
    server_.Answer(std::string(kClaimPath), {.body = body});
    const auto got = Run(client_.Claim(Ctx(), kFingerprint, ClaimRequest{}));
    EXPECT_EQ(Outcome(got), c.want) << body;
    if (got) {
      EXPECT_EQ(got->EnrolmentID, kEnrolment);
      EXPECT_EQ(got->Nonce, kNonce);
      EXPECT_EQ(got->Fingerprint, kFingerprint);
      EXPECT_FALSE(got->Account.empty());
      EXPECT_EQ(got->Workspace, "Analytical Engines");
    }
  }
  server_.Answer(std::string(kClaimPath), {.body = R"({"extra":1})"});
  EXPECT_EQ(Outcome(Run(client_.Claim(Ctx(), kFingerprint, ClaimRequest{}))),
            "protocol: an answer with unexpected content");
}

TEST_F(LinkApiTest, ConfirmAndCancel) {
  const struct {
    std::string path;
    std::string wanted;
    ScriptedAnswer answer;
    std::string want;
  } cases[] = {
      {std::string(kConfirmPath), "confirmed", {.body = R"({"state":"confirmed"})"}, "ok"},
      {std::string(kCancelPath), "cancelled", {.body = R"({"state":"cancelled"})"}, "ok"},
      {std::string(kConfirmPath),
       "confirmed",
       {.body = R"({"state":"claimed"})"},
       "protocol: an answer with another state than confirmed"},
      {std::string(kConfirmPath),
       "confirmed",
       {.body = R"({})"},
       "protocol: an answer with another state than confirmed"},
      {std::string(kConfirmPath),
       "confirmed",
       {.status = 409, .body = R"({"error":"wrong_state","state":"confirmed"})"},
       "ok"},
      {std::string(kCancelPath),
       "cancelled",
       {.status = 409, .body = R"({"error":"wrong_state","state":"cancelled"})"},
       "ok"},
      {std::string(kConfirmPath),
       "confirmed",
       {.status = 409, .body = R"({"error":"wrong_state","state":"expired"})"},
       "state: expired"},
      {std::string(kConfirmPath),
       "confirmed",
       {.status = 404, .body = R"({"error":"not_found"})"},
       ErrUnknownEnrolment.Message()},
  };
  for (const auto& c : cases) {
    server_.Answer(c.path, c.answer);
    EXPECT_EQ(Outcome(Run(client_.answerCall(Ctx(), c.path, c.wanted, kEnrolment, "sig-1"))),
              c.want)
        << c.path << " " << c.answer.body;
  }
  const auto requests = server_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, R"({"enrolment_id":")" + kEnrolment + R"(","sig":"sig-1"})");

  EXPECT_EQ(Outcome(Run(
                client_.answerCall(Ctx(), std::string(kConfirmPath), "confirmed", "e_bad", "sig"))),
            "malformed enrolment id");
  EXPECT_EQ(server_.Requests().size(), requests.size());
}

TEST_F(LinkApiTest, PollStates) {
  const std::string kDeviceOk = "d_abcdefghijklmnopqrstuw";
  const std::string kOpen = "protocol: an open state without a sensible expiry";
  const std::string kApproval = "protocol: an approval without a well-formed device id";
  const std::string kFinal = "protocol: a final state with extra fields";
  const struct {
    std::string body;
    std::string want;  // "state seconds device" on success
  } cases[] = {
      {R"({"state":"created","expires_in":600})", "created 600 "},
      {R"({"state":"confirmed","expires_in":0})", "confirmed 0 "},
      {R"({"state":"claimed"})", kOpen},
      {R"({"state":"claimed","expires_in":601})", kOpen},
      {R"({"state":"confirmed","expires_in":5,"device_id":")" + kDeviceOk + "\"}", kOpen},
      {R"({"state":"approved","device_id":")" + kDeviceOk + "\"}", "approved 0 " + kDeviceOk},
      {R"({"state":"approved","device_id":"d_abcdefghijklmnopqrstuB"})", kApproval},
      {R"({"state":"approved"})", kApproval},
      {R"({"state":"approved","expires_in":5,"device_id":")" + kDeviceOk + "\"}", kApproval},
      {R"({"state":"refused"})", "refused 0 "},
      {R"({"state":"refused","expires_in":5})", kFinal},
      {R"({"state":"expired","device_id":")" + kDeviceOk + "\"}", kFinal},
      {R"({"state":"waiting"})", "waiting 0 "},
      {R"({"state":"gone"})", "protocol: an unknown enrolment state"},
      {R"({})", "protocol: an unknown enrolment state"},
  };
  const std::string path = std::string(kPollPath) + kEnrolment;
  for (const auto& c : cases) {
    server_.Answer(path, {.body = c.body});
    const auto got = Run(client_.Poll(Ctx(), kEnrolment));
    EXPECT_EQ(
        got ? fmt::format("{} {} {}", got->State, got->ExpiresIn, got->DeviceID) : Outcome(got),
        c.want)
        << c.body;
  }
  server_.Answer(path, {.status = 404, .body = R"({"error":"not_found"})"});
  EXPECT_TRUE(base::Is(Run(client_.Poll(Ctx(), kEnrolment)).error(), ErrUnknownEnrolment));
  EXPECT_EQ(server_.Requests().at(0).target, path);
  EXPECT_EQ(Outcome(Run(client_.Poll(Ctx(), "e_abcdefghijklmnopqrstuB"))),
            "malformed enrolment id");
}

TEST_F(LinkApiTest, UnlinkSignsWithAFreshNonce) {
  const std::vector<std::uint8_t> seed(32, 7);
  AnswerNonce({.body = NonceAnswer("30")});
  const struct {
    ScriptedAnswer answer;
    std::string want;
  } cases[] = {
      {{.body = R"({"removed":true})"}, "ok"},
      {{.body = R"({"Removed":true,"note":"bye"})"}, "ok"},
      {{.body = R"({"removed":false})"}, ErrNotRemoved.Message()},
      {{.body = R"({})"}, ErrNotRemoved.Message()},
      {{.body = R"({"removed":"yes"})"}, ErrNotRemoved.Message()},
      {{.body = R"([true])"}, ErrNotRemoved.Message()},
      {{.status = 401, .body = R"({"error":"malformed"})"}, ErrSignatureRefused.Message()},
      {{.status = 429, .body = R"({"error":"rate_limited","retry_in":5})"},
       "protocol: an unexpected answer (HTTP 429)"},
  };
  for (const auto& c : cases) {
    server_.Answer(std::string(kUnlinkPath), c.answer);
    EXPECT_EQ(Outcome(Run(client_.Unlink(Ctx(), kDevice, seed))), c.want) << c.answer.body;
  }

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 2 * std::size(cases));
  EXPECT_EQ(requests[0].target, "/link/v1/nonce?device=" + kDevice);
  const auto& unlink = requests[1];
  EXPECT_EQ(unlink.method, "POST");
  EXPECT_EQ(unlink.target, "/api/device/unlink");
  EXPECT_EQ(unlink.body, "");
  EXPECT_EQ(unlink.Header("Content-Type"), std::nullopt);
  const std::string header(unlink.Header("Authorization").value_or(""));
  const std::string prefix = "VelmoraLink v=1, device=" + kDevice + ", nonce=" + kNonce + ", sig=";
  ASSERT_TRUE(header.starts_with(prefix)) << header;
  const auto input = sign::Input(sign::kPurposeUnlink, kDevice, kNonce);
  const auto public_key = sign::PublicKeyFromSeed(seed);
  ASSERT_TRUE(input && public_key);
  EXPECT_TRUE(sign::Verify(*public_key, *input, header.substr(prefix.size())));

  // Without a nonce nothing is signed or sent.
  AnswerNonce({.status = 503});
  EXPECT_EQ(Outcome(Run(client_.Unlink(Ctx(), kDevice, seed))),
            "transient 503 : the server could not be reached: HTTP 503");
  EXPECT_EQ(server_.Requests().size(), requests.size() + 1);
}

TEST_F(LinkApiTest, NetworkFailuresInWords) {
  const std::string closed = "https://127.0.0.1:" + std::to_string(testkit::FreePort());
  EXPECT_EQ(Outcome(Run(MakeClient(closed).Info(Ctx()))),
            "transient 0 refused: the server could not be reached: the connection was refused");

  const testkit::TestCa stranger("someone else");
  EXPECT_EQ(Outcome(Run(MakeClient(server_.Url(""), std::nullopt, 5s, stranger.pem()).Info(Ctx()))),
            "transient 0 certificate certificate: the server could not be reached: its "
            "certificate is not valid for this address or not trusted");

  server_.Answer(std::string(kInfoPath), {.body = "{}", .delay = 2000ms});
  EXPECT_EQ(Outcome(Run(MakeClient(server_.Url(""), std::nullopt, 50ms).Info(Ctx()))),
            "transient 0 timeout: the server could not be reached: no answer in time");

  // An ended context is a stop, not a server that could not be reached.
  const base::Context ctx = Ctx().WithCancel();
  const base::Error stop("stopped by the test");
  boost::asio::steady_timer timer(io_, 30ms);
  timer.async_wait([&](auto) { ctx.Cancel(stop); });
  const auto stopped = Run(client_.Info(ctx));
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().SameAs(stop)) << stopped.error().Message();
}

proxychoice::ProxyURL Proxy(const std::string& url) {
  auto proxy = proxychoice::NormalizeProxy(url);
  if (!proxy) throw std::runtime_error(proxy.error().Message());
  return std::move(*proxy);
}

TEST_F(LinkApiTest, ThroughProxies) {
  server_.Answer(std::string(kInfoPath), {.body = R"({"protocols":[1],"min_connector":"1.0.0"})"});
  auto tinyproxy = testkit::StartTinyproxy({server_.port()});
  ASSERT_TRUE(tinyproxy) << tinyproxy.error().Message();
  auto microsocks = testkit::StartMicrosocks();
  ASSERT_TRUE(microsocks) << microsocks.error().Message();
  auto guarded = testkit::StartTinyproxy({server_.port()}, testkit::Login{"ada", "secret"});
  ASSERT_TRUE(guarded) << guarded.error().Message();
  const auto at = [](std::string_view scheme, std::uint16_t port) {
    return Proxy(fmt::format("{}://127.0.0.1:{}", scheme, port));
  };
  const struct {
    const char* name;
    proxychoice::ProxyURL proxy;
    std::string want;
  } cases[] = {
      {"http", at("http", tinyproxy->port()), "ok"},
      {"socks5", at("socks5", microsocks->port()), "ok"},
      {"refused", at("http", testkit::FreePort()),
       "transient 0 proxy_refused: the server could not be reached: the connection was refused"},
      {"socks refused", at("socks5", testkit::FreePort()),
       "transient 0 proxy_refused: the server could not be reached: the connection was refused"},
      {"login wanted", at("http", guarded->port()),
       "transient 0 proxy_auth: the server could not be reached: the connection failed or the "
       "answer was not HTTP"},
  };
  const auto before = server_.Requests().size();
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Run(MakeClient(server_.Url(""), c.proxy.Clone()).Info(Ctx()))), c.want)
        << c.name;
  }
  EXPECT_EQ(server_.Requests().size(), before + 2);
}

}  // namespace
}  // namespace velmora::enrol
