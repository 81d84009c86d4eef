#include "internal/proxychoice/choice.h"

#include <gtest/gtest.h>

#include <map>

namespace velmora::proxychoice {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

EnvLookup Lookup(const Env& env) {
  return [env](std::string_view name) {
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  };
}

// The proxy chosen for url, as its full text, or "direct".
std::string Choose(const ProxyFunc& fn, std::string_view url) {
  const auto chosen = fn(url);
  EXPECT_TRUE(chosen);
  if (!chosen || *chosen == nullptr) return "direct";
  return std::string((*chosen)->Text().View());
}

TEST(For, EnvironmentRules) {
  const struct {
    const char* name;
    Env env;
    const char* url;
    const char* want;
  } cases[] = {
      {"nothing set", {}, "https://server.example/", "direct"},
      {"https proxy",
       {{"HTTPS_PROXY", "http://p:3128"}},
       "https://server.example/",
       "http://p:3128"},
      {"lower case", {{"https_proxy", "http://p:3128"}}, "https://server.example", "http://p:3128"},
      {"upper wins",
       {{"HTTPS_PROXY", "http://up:1"}, {"https_proxy", "http://low:1"}},
       "https://s.example",
       "http://up:1"},
      {"all proxy when no https proxy",
       {{"all_proxy", "socks5://s:1080"}},
       "https://s.example",
       "socks5://s:1080"},
      {"https proxy before all proxy",
       {{"ALL_PROXY", "socks5://s:1080"}, {"HTTPS_PROXY", "http://p:1"}},
       "https://s.example",
       "http://p:1"},
      {"http proxy never used",
       {{"HTTP_PROXY", "http://p:1"}, {"http_proxy", "http://p:1"}},
       "https://s.example",
       "direct"},
      {"no scheme means http",
       {{"HTTPS_PROXY", "p.example:3128"}},
       "https://s.example",
       "http://p.example:3128"},
      {"unparseable value", {{"HTTPS_PROXY", "http://[broken"}}, "https://s.example", "direct"},
      {"wss counts as https",
       {{"HTTPS_PROXY", "http://p:1"}},
       "wss://s.example/link/v1/control",
       "http://p:1"},
      {"plain http never", {{"HTTPS_PROXY", "http://p:1"}}, "http://localhost:8080/", "direct"},
      {"plain ws never", {{"HTTPS_PROXY", "http://p:1"}}, "ws://s.example/", "direct"},
      {"localhost", {{"HTTPS_PROXY", "http://p:1"}}, "https://LOCALHOST:8443/", "direct"},
      {"loopback v4", {{"HTTPS_PROXY", "http://p:1"}}, "https://127.3.0.1/", "direct"},
      {"loopback v6", {{"HTTPS_PROXY", "http://p:1"}}, "https://[::1]:8443/", "direct"},
      {"no_proxy name and below",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://a.b.example.com/",
       "direct"},
      {"no_proxy name itself",
       {{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", " other.org , Example.com "}},
       "https://example.com/",
       "direct"},
      {"no_proxy is not a suffix match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "example.com"}},
       "https://badexample.com/",
       "http://p:1"},
      {"leading dot: only below",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}},
       "https://example.com/",
       "http://p:1"},
      {"leading star dot: only below",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}},
       "https://x.example.com/",
       "direct"},
      {"star dot skips the name itself",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*.example.com"}},
       "https://example.com/",
       "http://p:1"},
      {"lone star",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "*"}},
       "https://s.example/",
       "direct"},
      {"port given, default 443 matches",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "s.example:443"}},
       "https://s.example/",
       "direct"},
      {"other port does not match",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "s.example:8443"}},
       "https://s.example/",
       "http://p:1"},
      {"ip entry",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.7"}},
       "https://10.0.0.7/",
       "direct"},
      {"a name never matches an address",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "0.7"}},
       "https://10.0.0.7/",
       "http://p:1"},
      {"cidr entry",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://10.200.0.7:8443/",
       "direct"},
      {"cidr outside",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "10.0.0.0/8"}},
       "https://11.0.0.7/",
       "http://p:1"},
      {"ipv6 entry with port",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "[fd00::5]:8443"}},
       "https://[fd00::5]:8443/",
       "direct"},
      {"upper NO_PROXY wins",
       {{"HTTPS_PROXY", "http://p:1"}, {"NO_PROXY", "a.example"}, {"no_proxy", "s.example"}},
       "https://s.example/",
       "http://p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Choose(For(nullptr, Lookup(c.env)), c.url), c.want) << c.name;
  }
}

TEST(For, StoredProxyServesEveryHttpsHost) {
  const auto stored = NormalizeProxy("socks5h://u:pw@stored:1080");
  ASSERT_TRUE(stored);
  const Env env = {{"HTTPS_PROXY", "http://env:1"}, {"NO_PROXY", "s.example,*"}};
  const ProxyFunc fn = For(&*stored, Lookup(env));
  for (const char* url : {"https://s.example/", "wss://s.example/x", "https://127.0.0.1:8443/",
                          "https://localhost/"}) {
    EXPECT_EQ(Choose(fn, url), "socks5h://u:pw@stored:1080") << url;
  }
  EXPECT_EQ(Choose(fn, "http://localhost:8080/"), "direct");

  // The scheme decides: a request URL that does not parse never goes direct by accident.
  const ProxyFunc from_env = For(nullptr, Lookup({{"HTTPS_PROXY", "http://env:1"}}));
  for (const char* url : {"https://h/a%zz", "wss://h/s?t=a b", "https://h/\xC3\xA9",
                          "wss://[fe80::1%25eth0]/", "HTTPS://h/a%zz"}) {
    EXPECT_EQ(Choose(fn, url), "socks5h://u:pw@stored:1080") << url;
    EXPECT_EQ(Choose(from_env, url), "http://env:1") << url;
  }
  for (const char* url : {"http://h/a%zz", "ws://h/s?t=a b", "h/a%zz"}) {
    EXPECT_EQ(Choose(fn, url), "direct") << url;
  }
}

TEST(For, ReadsTheEnvironmentOnce) {
  Env env = {{"HTTPS_PROXY", "http://first:1"}};
  int reads = 0;
  const ProxyFunc fn = For(nullptr, [&](std::string_view name) {
    ++reads;
    const auto it = env.find(name);
    return it == env.end() ? std::string() : it->second;
  });
  const int after_for = reads;
  env["HTTPS_PROXY"] = "http://second:1";
  EXPECT_EQ(Choose(fn, "https://s.example/"), "http://first:1");
  EXPECT_EQ(reads, after_for);
}

}  // namespace
}  // namespace velmora::proxychoice
