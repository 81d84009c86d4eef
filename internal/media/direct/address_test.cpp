#include "internal/media/direct/address.h"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::media::direct {
namespace {

std::vector<std::uint8_t> mapped(IPv4 v4) {
  std::vector<std::uint8_t> out(10, 0);
  out.insert(out.end(), {0xFF, 0xFF});
  out.insert(out.end(), v4.begin(), v4.end());
  return out;
}

TEST(PrivateIPv4, RangesAndForms) {
  struct Case {
    const char* address;
    bool is_private;
  };
  for (const Case& c : std::vector<Case>{
           {"10.0.0.0", true},         {"10.255.255.255", true},   {"9.255.255.255", false},
           {"11.0.0.0", false},        {"172.16.0.0", true},       {"172.31.255.255", true},
           {"172.15.255.255", false},  {"172.32.0.0", false},      {"192.168.1.20", true},
           {"192.167.255.255", false}, {"192.169.0.0", false},     {"169.254.3.4", true},
           {"169.253.255.255", false}, {"169.255.0.0", false},     {"8.8.8.8", false},
           {"127.0.0.1", false},       {"100.64.0.1", false},      {"0.0.0.0", false},
           {"224.0.0.251", false},     {"255.255.255.255", false},
       }) {
    const auto address = ParseIPv4(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(privateIPv4(*address), c.is_private) << c.address;
    EXPECT_EQ(privateIPv4(mapped(*address)), c.is_private) << "mapped " << c.address;
  }
}

TEST(PrivateIPv4, OtherIPv6AndLengthsAreNot) {
  // 10.1.2.3 in the last four bytes, but not in the mapped form.
  std::vector<std::uint8_t> compatible(12, 0);
  compatible.insert(compatible.end(), {10, 1, 2, 3});
  EXPECT_FALSE(privateIPv4(compatible));
  std::vector<std::uint8_t> almost = mapped({10, 1, 2, 3});
  almost[10] = 0xFE;
  EXPECT_FALSE(privateIPv4(almost));
  almost = mapped({10, 1, 2, 3});
  almost[0] = 0xFE;  // fe80::... link-local v6
  EXPECT_FALSE(privateIPv4(almost));
  EXPECT_FALSE(privateIPv4(std::vector<std::uint8_t>{}));
  EXPECT_FALSE(privateIPv4(std::vector<std::uint8_t>{10, 0, 0}));
  EXPECT_FALSE(privateIPv4(std::vector<std::uint8_t>{10, 0, 0, 1, 0}));
}

TEST(ParseIPv4, RefusesEverythingButTheStrictForm) {
  for (const char* bad : {"", "1.2.3", "1.2.3.4.", ".1.2.3.4", "1..2.3", "256.0.0.1", "010.0.0.1",
                          "1.2.3.4 ", " 1.2.3.4", "1.2.3.-4", "0x0a.0.0.1", "::ffff:10.0.0.1",
                          "fe80::1", "1.2.3.4a", "1000.0.0.1", "10.0.0.01"}) {
    EXPECT_FALSE(ParseIPv4(bad)) << bad;
  }
  EXPECT_EQ(ParseIPv4("0.10.200.255"), (IPv4{0, 10, 200, 255}));
  EXPECT_EQ(FormatIPv4({192, 168, 0, 7}), "192.168.0.7");
}

TEST(ParseCandidate, Fields) {
  const auto parsed = ParseCandidate(
      "a=candidate:842163049 1 UDP 1677729535 192.168.1.20 51000 typ srflx raddr 0.0.0.0 rport 0 "
      "generation 0\r\n");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(parsed->foundation, "842163049");
  EXPECT_EQ(parsed->component, 1u);
  EXPECT_EQ(parsed->transport, "udp");
  EXPECT_EQ(parsed->priority, 1677729535u);
  EXPECT_EQ(parsed->address, "192.168.1.20");
  EXPECT_EQ(parsed->port, 51000);
  EXPECT_EQ(parsed->type, "srflx");
  EXPECT_EQ(parsed->rest, "raddr 0.0.0.0 rport 0 generation 0");
  Candidate renamed = *parsed;
  renamed.address = "10.0.0.9";
  EXPECT_EQ(renamed.Text(),
            "candidate:842163049 1 udp 1677729535 10.0.0.9 51000 typ srflx raddr 0.0.0.0 rport 0 "
            "generation 0");
}

TEST(ParseCandidate, Malformed) {
  for (const char* bad : {
           "",
           "candidate:",
           "1 1 udp 2130706431 10.0.0.1 5000 typ host",
           "candidate:1 1 udp 2130706431 10.0.0.1 5000 host",
           "candidate:1 1 udp 2130706431 10.0.0.1 5000 type host",
           "candidate:1 x udp 2130706431 10.0.0.1 5000 typ host",
           "candidate:1 1 udp 4294967296 10.0.0.1 5000 typ host",
           "candidate:1 1 udp 2130706431 10.0.0.1 65536 typ host",
           "candidate:1 1 udp 2130706431 10.0.0.1 -1 typ host",
           "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ",
           // The stack cuts fields at single blanks: an empty field shifts what it reads.
           "candidate:1 1 udp  134744072 10.0.0.1 5000 typ host",
           "candidate: 1 1 udp 2130706431 10.0.0.1 5000 typ host",
           "candidate:1 1 udp 2130706431\t10.0.0.1 5000 typ host",
       }) {
    EXPECT_FALSE(ParseCandidate(bad)) << bad;
  }
}

TEST(ParseCandidate, TrailingBlanksAndLineEndsAreNotPartOfTheLastField) {
  for (const char* line : {
           "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host\r ",
           "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host \r\n",
           "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host\t\f\v\n",
       }) {
    const auto parsed = ParseCandidate(line);
    ASSERT_TRUE(parsed) << line;
    EXPECT_EQ(parsed->type, "host");
    EXPECT_EQ(parsed->rest, "");
    EXPECT_EQ(parsed->Text(), "candidate:1 1 udp 2130706431 10.0.0.1 5000 typ host");
  }
  const auto rest = ParseCandidate("candidate:1 1 udp 1 10.0.0.1 5000 typ host generation 0 \r");
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->rest, "generation 0");
}

TEST(Admit, OnlyUdpOverPrivateIPv4OrLocalNames) {
  struct Case {
    const char* line;
    Admission admission;
  };
  for (const Case& c : std::vector<Case>{
           {"candidate:1 1 udp 2130706431 192.168.1.20 5000 typ host", Admission::usable},
           {"candidate:1 1 UDP 2130706431 169.254.3.4 5000 typ host", Admission::usable},
           {"candidate:1 1 udp 2130706431 10.77.0.2 5000 typ host", Admission::usable},
           {"candidate:1 1 udp 2130706431 8.8.8.8 5000 typ host", Admission::refused},
           {"candidate:1 1 udp 1694498815 203.0.113.5 5000 typ srflx raddr 10.0.0.1 rport 5000",
            Admission::refused},
           {"candidate:1 1 tcp 2105524479 192.168.1.20 9 typ host tcptype active",
            Admission::refused},
           {"candidate:1 1 udp 2130706431 2001:db8::1 5000 typ host", Admission::refused},
           {"candidate:1 1 udp 2130706431 fe80::1 5000 typ host", Admission::refused},
           {"candidate:1 1 udp 2130706431 ::ffff:10.0.0.1 5000 typ host", Admission::refused},
           {"candidate:1 1 udp 2130706431 viewer.example.com 5000 typ host", Admission::refused},
           {"candidate:1 1 udp 2130706431 4a9c-77e1.local 5000 typ host", Admission::resolve},
           {"candidate:1 1 udp 2130706431 4A9C-77E1.LOCAL. 5000 typ host", Admission::resolve},
           {"candidate:1 1 tcp 2130706431 4a9c-77e1.local 9 typ host", Admission::refused},
           {"candidate:1 1 udp 2130706431 .local 5000 typ host", Admission::refused},
           {"candidate:1 1 udp 2130706431 notlocal 5000 typ host", Admission::refused},
           {"candidate:1 1 udp 2130706431 a_b.local 5000 typ host", Admission::refused},
           {"candidate:1 1 udp 2130706431 a%0a.local 5000 typ host", Admission::refused},
       }) {
    const auto parsed = ParseCandidate(c.line);
    ASSERT_TRUE(parsed) << c.line;
    EXPECT_EQ(Admit(*parsed), c.admission) << c.line;
  }
}

}  // namespace
}  // namespace velmora::media::direct
