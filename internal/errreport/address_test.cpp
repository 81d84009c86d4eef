#include "internal/errreport/address.h"

#include <gtest/gtest.h>

namespace velmora::errreport {
namespace {

TEST(ParseAddress, Accepted) {
  const struct {
    const char* address;
    const char* url;
    const char* key;
  } cases[] = {
      {"https://0123abcd@errors.example.net/42", "https://errors.example.net/api/42/store/",
       "0123abcd"},
      {"  https://k@errors.example.net:8443/7\n", "https://errors.example.net:8443/api/7/store/",
       "k"},
      {"http://k@127.0.0.1:9000/1", "http://127.0.0.1:9000/api/1/store/", "k"},
      {"http://k@127.8.9.10/1", "http://127.8.9.10/api/1/store/", "k"},
      {"http://k@localhost:9000/1", "http://localhost:9000/api/1/store/", "k"},
      {"http://k@[::1]:9000/1", "http://[::1]:9000/api/1/store/", "k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto endpoint = ParseAddress(c.address);
    ASSERT_TRUE(endpoint) << endpoint.error().Message();
    EXPECT_EQ(endpoint->url, c.url);
    EXPECT_EQ(endpoint->key.View(), c.key);
  }
}

TEST(ParseAddress, Refused) {
  const struct {
    const char* address;
    const base::Error* want;
  } cases[] = {
      {"", &ErrBadAddress},
      {"https://errors.example.net/42", &ErrBadAddress},     // no key
      {"https://k@errors.example.net/api", &ErrBadAddress},  // project not digits
      {"https://k@errors.example.net/42/", &ErrBadAddress},  // trailing path
      {"https://k@errors.example.net/4 2", &ErrBadAddress},  // blank
      {"ftp://k@errors.example.net/42", &ErrBadAddress},     // scheme
      {"HTTPS://k@errors.example.net/42", &ErrBadAddress},   // the scheme is matched as written
      {"http://k@errors.example.net/42", &ErrPlainHTTP},     // plain http over a network
      {"http://k@10.0.0.1/42", &ErrPlainHTTP},
      {"http://k@localhost.example.net/42", &ErrPlainHTTP},
      {"http://k@127.0.0.1.example.net/42", &ErrPlainHTTP},
      {"http://k@[::2]:9000/42", &ErrPlainHTTP},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto endpoint = ParseAddress(c.address);
    ASSERT_FALSE(endpoint);
    EXPECT_TRUE(base::Is(endpoint.error(), *c.want)) << endpoint.error().Message();
  }
}

TEST(PlaceOf, ProductionDomainAndBelow) {
  const std::string domain = ProductionDomain("https://link.velmora.example");
  ASSERT_EQ(domain, "velmora.example");
  const struct {
    const char* server;
    const char* want;
  } cases[] = {
      {"https://link.velmora.example", "production"},
      {"https://velmora.example", "production"},
      {"https://eu.link.velmora.example:8443/path", "production"},
      {"https://user@link.velmora.example", "production"},
      {"https://LINK.VELMORA.EXAMPLE", "staging"},  // compared exactly, case included
      {"https://notvelmora.example", "staging"},
      {"https://velmora.example.evil.test", "staging"},
      {"https://localhost:8443", "staging"},
      {"link.velmora.example", "staging"},  // no scheme: not a URL with a host
      {"https://link.velmora.example:port", "staging"},
      {"", "staging"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlaceOf(c.server, domain), c.want) << c.server;
  }
  EXPECT_EQ(PlaceOf("https://link.velmora.example", ""), "staging");
}

TEST(ProductionDomain, ShortHostsStandForThemselves) {
  EXPECT_EQ(ProductionDomain("https://a.b.example.co.uk"), "b.example.co.uk");
  EXPECT_EQ(ProductionDomain("https://velmora.example"), "velmora.example");
  EXPECT_EQ(ProductionDomain("https://localhost:8443"), "localhost");
  EXPECT_EQ(ProductionDomain("https://127.0.0.1:8443"), "127.0.0.1");
  EXPECT_EQ(ProductionDomain("https://[::1]:8443"), "::1");
  EXPECT_EQ(ProductionDomain(""), "");
}

}  // namespace
}  // namespace velmora::errreport
