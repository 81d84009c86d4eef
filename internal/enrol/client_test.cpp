#include "internal/enrol/client.h"

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/enrol/netkind.h"
#include "internal/net/failure.h"

namespace velmora::enrol {
namespace {

std::string NewClientError(std::string_view server, std::string_view version) {
  auto client = NewClient(server, version, "windows/amd64", std::nullopt, std::chrono::seconds(0),
                          std::nullopt);
  return client ? "" : client.error().Message();
}

TEST(NewClient, TakesOnlyTheWrittenServerAndAReleaseVersion) {
  constexpr char kNoRelease[] =
      "this build of the connector has no release version (MAJOR.MINOR.PATCH), so a server "
      "would refuse it; use a released build";
  const struct {
    std::string server;
    std::string version;
    std::string want;
  } cases[] = {
      {"https://link.example.com", "1.75.0", ""},
      {"https://link.example.com:8443/base", "0.0.0", ""},
      {"https://link.example.com:443", "1.75.0",
       "the server address must be written as https://link.example.com"},
      {"https://Link.example.com/", "1.75.0",
       "the server address must be written as https://link.example.com"},
      {"ftp://link.example.com", "1.75.0",
       "the server address must start with https:// (http:// is allowed only for localhost)"},
      {"https://link.example.com", "1.75", kNoRelease},
      {"https://link.example.com", "1.075.0", kNoRelease},
      {"https://link.example.com", "", kNoRelease},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NewClientError(c.server, c.version), c.want) << c.server << " " << c.version;
  }
}

TEST(PinLoopback, OnlyLocalhostWithAPortIsPinned) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"localhost:443", "127.0.0.1:443"},
      {"LocalHost:8443", "127.0.0.1:8443"},
      {"localhost.:80", "127.0.0.1:80"},
      {"localhost..:80", "localhost..:80"},
      {"localhost", "localhost"},
      {"[::1]:443", "[::1]:443"},
      {"[localhost]:443", "127.0.0.1:443"},
      {"example.com:443", "example.com:443"},
      {"mylocalhost:443", "mylocalhost:443"},
      {"127.0.0.1:5900", "127.0.0.1:5900"},
  };
  for (const auto& c : cases) EXPECT_EQ(PinLoopback(c.in), c.want) << c.in;
}

TEST(NetWords, KindAndSentenceOfEachFailure) {
  using net::Failure;
  using net::FailureKind;
  const auto failure = [](FailureKind kind, bool timeout = false) {
    return base::Error::WithPayload("x", Failure{.kind = kind, .timeout = timeout});
  };
  const std::string kOther = "the connection failed or the answer was not HTTP";
  const struct {
    base::Error err;
    std::string kind;
    std::string sentence;
  } cases[] = {
      {failure(FailureKind::kCertificate), "certificate",
       "its certificate is not valid for this address or not trusted"},
      {failure(FailureKind::kProxyAuth), "proxy_auth", kOther},
      {failure(FailureKind::kDns), "dns", "the server's name could not be found"},
      {failure(FailureKind::kProxyRefused), "proxy_refused", "the connection was refused"},
      // On the way to the proxy the kind stays "proxy", and a time-out still reads as one.
      {failure(FailureKind::kProxy, true), "proxy", "no answer in time"},
      {failure(FailureKind::kProxy), "proxy", kOther},
      {failure(FailureKind::kRefused), "refused", "the connection was refused"},
      {failure(FailureKind::kTimeout), "timeout", "no answer in time"},
      {base::Error::Wrap("dial", base::ErrDeadlineExceeded), "timeout", "no answer in time"},
      {failure(FailureKind::kUnreachable), "unreachable", kOther},
      {failure(FailureKind::kReset), "reset", kOther},
      {base::Error("plain"), "other", kOther},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NetKind(c.err), c.kind) << c.kind;
    EXPECT_EQ(cleanNetError(c.err), c.sentence) << c.kind;
    EXPECT_EQ(IsCertificateError(c.err), c.kind == "certificate") << c.kind;
  }
}

}  // namespace
}  // namespace velmora::enrol
