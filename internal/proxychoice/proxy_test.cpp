#include "internal/proxychoice/proxy.h"

#include <gtest/gtest.h>

namespace velmora::proxychoice {
namespace {

TEST(NormalizeProxy, AcceptsAndWritesTheNormalForm) {
  const struct {
    const char* in;
    const char* text;
    const char* shown;
  } cases[] = {
      {"http://proxy.example:3128", "http://proxy.example:3128", "http://proxy.example:3128"},
      {"  SOCKS5H://Proxy.Example:1080/\n", "socks5h://Proxy.Example:1080",
       "socks5h://Proxy.Example:1080"},
      {"https://proxy.example", "https://proxy.example", "https://proxy.example"},
      {"socks5://[fd00::1]:1080", "socks5://[fd00::1]:1080", "socks5://[fd00::1]:1080"},
      {"http://10.0.0.5:8080/", "http://10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"http://alice:s3cret@proxy:3128", "http://alice:s3cret@proxy:3128", "http://proxy:3128"},
      // Escapes are re-written in their standard form: ":" in the password stays escaped.
      {"http://al%69ce:p%3aw!rd@proxy:3128", "http://alice:p%3Aw%21rd@proxy:3128",
       "http://proxy:3128"},
      {"http://a@b@proxy:1", "http://a%40b@proxy:1", "http://proxy:1"},
      {"http://user@proxy:1", "http://user@proxy:1", "http://proxy:1"},
  };
  for (const auto& c : cases) {
    const auto proxy = NormalizeProxy(c.in);
    ASSERT_TRUE(proxy) << c.in << ": " << proxy.error().Message();
    EXPECT_EQ(proxy->Text().View(), c.text) << c.in;
    EXPECT_EQ(ShowProxy(&*proxy), c.shown) << c.in;
  }
  EXPECT_EQ(ShowProxy(nullptr), "");
}

TEST(NormalizeProxy, RefusesWithTheFixedTexts) {
  const struct {
    std::string in;
    const base::Error* want;
  } cases[] = {
      {"", &ErrProxyNotValid},
      {"   ", &ErrProxyNotValid},
      {"http://proxy:3128/path", &ErrProxyNotValid},
      {"http://proxy:3128?", &ErrProxyNotValid},
      {"http://proxy:3128?a=b", &ErrProxyNotValid},
      {"http://proxy:3128#top", &ErrProxyNotValid},
      {"http://pro xy:3128", &ErrProxyNotValid},
      {"http://proxy\t:3128", &ErrProxyNotValid},
      {"http:proxy:3128", &ErrProxyNotValid},  // opaque
      {"http://", &ErrProxyNotValid},
      {"http://:3128", &ErrProxyNotValid},
      {"http://proxy:abc", &ErrProxyNotValid},
      {"http://[fd00::1", &ErrProxyNotValid},
      {"http://[proxy]:1", &ErrProxyNotValid},
      {"http://a:b:3128", &ErrProxyNotValid},
      {"http://us%zzer@proxy:1", &ErrProxyNotValid},
      {"http://pröxy:1", &ErrProxyNotValid},
      {"127.0.0.1:3128", &ErrProxyNotValid},  // no scheme, a colon in the first part
      {"http://" + std::string(1020, 'a'), &ErrProxyNotValid},
      {"proxy.example:3128", &ErrProxyNotSupported},  // "proxy.example" read as a scheme
      {"proxy.example", &ErrProxyNotSupported},
      {"ftp://proxy:21", &ErrProxyNotSupported},
      {"socks4://proxy:1080", &ErrProxyNotSupported},
      {"http://proxy:0", &ErrProxyPort},
      {"http://proxy:65536", &ErrProxyPort},
      {"http://proxy:99999999999999999999", &ErrProxyPort},
      {"http://proxy:", &ErrProxyPort},
  };
  for (const auto& c : cases) {
    const auto proxy = NormalizeProxy(c.in);
    ASSERT_FALSE(proxy) << c.in;
    EXPECT_TRUE(Is(proxy.error(), *c.want)) << c.in << " gave " << proxy.error().Message();
  }
}

TEST(NormalizeProxy, LengthLimitIsAfterTrimming) {
  const std::string host(1024 - std::string("http://").size(), 'a');
  EXPECT_TRUE(NormalizeProxy("  http://" + host + "  "));
  EXPECT_FALSE(NormalizeProxy("http://" + host + "a"));
}

TEST(NormalizeProxy, TheNormalFormMustFitTheProxyFile) {
  // User information is escaped, so a short text can grow: each "!" becomes "%21".
  const auto fits = NormalizeProxy("http://" + std::string(338, '!') + "@hh");
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->Text().Size(), 1024u);
  const auto grown = NormalizeProxy("http://" + std::string(339, '!') + "@h");
  ASSERT_FALSE(grown);
  EXPECT_TRUE(Is(grown.error(), ErrProxyNotValid)) << grown.error().Message();
}

TEST(WithPassword, EncodesSoNoCharacterMovesTheHost) {
  const auto proxy = NormalizeProxy("socks5://al%40ice@proxy.example:1080");
  ASSERT_TRUE(proxy);
  EXPECT_TRUE(UserInfoOf(*proxy).user);
  EXPECT_FALSE(UserInfoOf(*proxy).password);
  const auto with = WithPassword(*proxy, "p@ss:w/rd#?%");
  ASSERT_TRUE(with);
  EXPECT_EQ(with->Text().View(), "socks5://al%40ice:p%40ss%3Aw%2Frd%23%3F%25@proxy.example:1080");
  EXPECT_EQ(with->Host(), "proxy.example");
  EXPECT_TRUE(UserInfoOf(*with).password);
  // It reads back as the same address, host and all.
  const auto again = NormalizeProxy(with->Text().View());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Text().View(), with->Text().View());
  EXPECT_EQ(again->Port(), "1080");

  const auto bare = NormalizeProxy("http://proxy.example:3128");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(UserInfoOf(*bare).user);
  EXPECT_FALSE(WithPassword(*bare, "x"));
  EXPECT_FALSE(WithPassword(*proxy, std::string(400, '@'))) << "past the proxy file's size";
}

}  // namespace
}  // namespace velmora::proxychoice
