#include "internal/enrol/version.h"

#include <gtest/gtest.h>

#include "internal/enrol/errors.h"

namespace velmora::enrol {
namespace {

TEST(ValidVersion, Table) {
  for (const char* good : {"1.75.0", "0.0.0", "10.200.3000", "1.2.18446744073709551616"}) {
    EXPECT_TRUE(ValidVersion(good)) << good;
  }
  for (const char* bad : {"1.75", "1.75.0.1", "01.2.3", "1.02.3", "1.2.03", "1..3", "1.2.", ".1.2",
                          "1.2.3-rc1", "v1.2.3", "1.2.a", "", "1.2.3 "}) {
    EXPECT_FALSE(ValidVersion(bad)) << bad;
  }
}

TEST(SemverLess, ComparesNumbersNotText) {
  const struct {
    const char *a, *b;
    bool less;
  } cases[] = {
      {"1.9.0", "1.10.0", true},
      {"1.10.0", "1.9.0", false},
      {"1.75.0", "1.75.0", false},
      {"1.75.0", "1.75.1", true},
      {"2.0.0", "1.99.99", false},
      {"0.9.9", "1.0.0", true},
      {"1.0.99999999999999999999", "1.0.100000000000000000000", true},
      {"1.0.99999999999999999998", "1.0.99999999999999999999", true},
  };
  for (const auto& c : cases) EXPECT_EQ(semverLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

TEST(UserAgent, Form) {
  EXPECT_EQ(UserAgent("1.75.0", "windows/amd64"), "velmora-connect/1.75.0 (windows/amd64)");
  EXPECT_EQ(UserAgent("1.75.0", ""), "velmora-connect/1.75.0 ()");
}

TEST(Errors, TextsAndPayloads) {
  const base::Error p =
      ProtocolError::New("a redirect (HTTP 302); redirects are never followed", true);
  EXPECT_EQ(p.Message(),
            "the server's answer breaks the link protocol (a redirect (HTTP 302); redirects are "
            "never followed); nothing more was sent");
  ASSERT_NE(base::As<ProtocolError>(p), nullptr);
  EXPECT_TRUE(base::As<ProtocolError>(p)->Redirect);

  EXPECT_EQ(RateLimitedError::New(30).Message(), "too many attempts; try again in 30 seconds");
  EXPECT_EQ(StateError::New("expired").Message(), "the enrolment is expired");

  const base::Error cause("HTTP 503");
  const base::Error t =
      TransientError::New({.Err = cause, .Status = 503, .Certificate = false, .Kind = ""});
  EXPECT_EQ(t.Message(), "the server could not be reached: HTTP 503");
  EXPECT_TRUE(base::Is(t, cause));
  ASSERT_NE(base::As<TransientError>(t), nullptr);
  EXPECT_EQ(base::As<TransientError>(t)->Status, 503);
  // Wrapped further, the types are still found.
  EXPECT_NE(base::As<TransientError>(base::Error::Wrap("join", t)), nullptr);
}

}  // namespace
}  // namespace velmora::enrol
