#include "internal/proxychoice/ipaddr.h"

#include <gtest/gtest.h>

namespace velmora::proxychoice {
namespace {

TEST(IPAddress, ParsesAndWritesTheCanonicalForm) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::1.2.3.4", "::102:304"},  // the C library would print ::1.2.3.4
      {"::102:304", "::102:304"},
      {"2001:DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},  // first of two equal runs
      {"1:0:2:0:3:0:4:0", "1:0:2:0:3:0:4:0"},         // a single zero group stays
      {"0:0:0:0:0:0:0:0", "::"},
      {"fe80::", "fe80::"},
      {"0001:0:0:1::", "1:0:0:1::"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
  };
  for (const auto& c : cases) {
    const auto ip = ParseIP(c.in);
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(FormatIP(*ip), c.out) << c.in;
  }
}

TEST(IPAddress, RefusesMalformedText) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1..2.3", ":1",
                          "1:", "1::2::3", ":::", "12345::", "1:2:3:4:5:6:7:8:9",
                          "1:2:3:4:5:6:7:8::", "::1%eth0", "::g", "::1.2.3", "1.2.3.4::"}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
}

TEST(IPAddress, KindsAndRanges) {
  EXPECT_TRUE(ParseIP("127.8.0.1")->IsLoopback());
  EXPECT_TRUE(ParseIP("::1")->IsLoopback());
  EXPECT_TRUE(ParseIP("::ffff:127.0.0.1")->IsLoopback());
  EXPECT_FALSE(ParseIP("::2")->IsLoopback());
  EXPECT_TRUE(ParseIP("0.0.0.0")->IsUnspecified());
  EXPECT_TRUE(ParseIP("::")->IsUnspecified());
  EXPECT_TRUE(ParseIP("::ffff:1.2.3.4")->IsIPv4());
  EXPECT_FALSE(ParseIP("::1.2.3.4")->IsIPv4());

  const auto net = ParseCIDR("10.1.0.0/16");
  ASSERT_TRUE(net);
  EXPECT_TRUE(net->Contains(*ParseIP("10.1.200.3")));
  EXPECT_FALSE(net->Contains(*ParseIP("10.2.0.1")));
  const auto v6 = ParseCIDR("fd00::/8");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*ParseIP("fd12::1")));
  EXPECT_FALSE(v6->Contains(*ParseIP("fe80::1")));
  EXPECT_FALSE(ParseCIDR("10.0.0.0/33"));
  EXPECT_FALSE(ParseCIDR("10.0.0.0"));
  EXPECT_FALSE(ParseCIDR("10.0.0.0/"));
}

}  // namespace
}  // namespace velmora::proxychoice
