// IP address texts: parsing, the short canonical IPv6 form, and the few tests that the address
// and proxy rules need. Written here rather than taken from the C library, whose IPv6 text is
// not the canonical form for every address (it prints ::102:304 as ::1.2.3.4).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::proxychoice {

struct IPAddress {
  // IPv4 addresses are kept in their IPv4-mapped IPv6 form, so both kinds compare alike.
  std::array<std::uint8_t, 16> bytes{};
  // Written as four numbers (as opposed to IPv6 text).
  bool from_ipv4_text = false;

  bool operator==(const IPAddress& other) const { return bytes == other.bytes; }

  // An IPv4 address, written either way (1.2.3.4 or ::ffff:1.2.3.4).
  bool IsIPv4() const;
  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
};

// Four decimal numbers without leading zeros, or IPv6 text without a zone (hexadecimal groups,
// at most one "::", optionally ending in four decimal numbers). Nothing else.
std::optional<IPAddress> ParseIP(std::string_view text);

// IPv4 addresses as four numbers; IPv6 in lower case with the first longest run of two or more
// zero groups written "::".
std::string FormatIP(const IPAddress& ip);

// An address range written address/bits.
struct IPNetwork {
  IPAddress base;
  int bits = 0;  // counted over the 16 bytes
  bool Contains(const IPAddress& ip) const;
};
std::optional<IPNetwork> ParseCIDR(std::string_view text);

}  // namespace velmora::proxychoice
