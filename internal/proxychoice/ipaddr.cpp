#include "internal/proxychoice/ipaddr.h"

#include <charconv>
#include <vector>

namespace velmora::proxychoice {
namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view text) {
  std::array<std::uint8_t, 4> out{};
  std::size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t end = pos;
    while (end < text.size() && IsDigit(text[end])) ++end;
    const std::size_t len = end - pos;
    if (len == 0 || len > 3 || (len > 1 && text[pos] == '0')) return std::nullopt;
    int value = 0;
    for (std::size_t k = pos; k < end; ++k) value = value * 10 + (text[k] - '0');
    if (value > 255) return std::nullopt;
    out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value);
    pos = end;
  }
  if (pos != text.size()) return std::nullopt;
  return out;
}

std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view text) {
  std::array<std::uint8_t, 16> out{};
  std::vector<std::uint16_t> head;
  std::vector<std::uint16_t> tail;
  bool compressed = false;
  std::size_t pos = 0;
  if (text.starts_with("::")) {
    compressed = true;
    pos = 2;
  } else if (text.starts_with(":")) {
    return std::nullopt;
  }
  std::optional<std::array<std::uint8_t, 4>> ipv4;
  while (pos < text.size()) {
    std::vector<std::uint16_t>& groups = compressed ? tail : head;
    // A dotted ending takes the last two groups.
    const std::size_t next_colon = text.find(':', pos);
    const std::string_view piece = text.substr(
        pos, next_colon == std::string_view::npos ? std::string_view::npos : next_colon - pos);
    if (next_colon == std::string_view::npos && piece.find('.') != std::string_view::npos) {
      ipv4 = ParseIPv4(piece);
      if (!ipv4) return std::nullopt;
      pos = text.size();
      break;
    }
    if (piece.empty() || piece.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (const char c : piece) {
      const int h = HexValue(c);
      if (h < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(h);
    }
    groups.push_back(static_cast<std::uint16_t>(value));
    pos += piece.size();
    if (pos == text.size()) break;
    // pos is at a ':'.
    if (pos + 1 < text.size() && text[pos + 1] == ':') {
      if (compressed) return std::nullopt;
      compressed = true;
      pos += 2;
    } else {
      ++pos;
      if (pos == text.size()) return std::nullopt;  // a single trailing ':'
    }
  }
  const std::size_t count = head.size() + tail.size() + (ipv4 ? 2 : 0);
  if (compressed ? count > 7 : count != 8) return std::nullopt;
  std::size_t i = 0;
  for (const std::uint16_t g : head) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g & 0xff);
  }
  i = 16 - tail.size() * 2 - (ipv4 ? 4 : 0);
  for (const std::uint16_t g : tail) {
    out[i++] = static_cast<std::uint8_t>(g >> 8);
    out[i++] = static_cast<std::uint8_t>(g & 0xff);
  }
  if (ipv4) {
    for (const std::uint8_t b : *ipv4) out[i++] = b;
  }
  return out;
}

}  // namespace

bool IPAddress::IsIPv4() const {
  return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
}

bool IPAddress::IsLoopback() const {
  if (IsIPv4()) return bytes[12] == 127;
  std::array<std::uint8_t, 16> one{};
  one[15] = 1;
  return bytes == one;
}

bool IPAddress::IsUnspecified() const {
  if (IsIPv4()) return bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0 && bytes[15] == 0;
  return bytes == std::array<std::uint8_t, 16>{};
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    const auto v4 = ParseIPv4(text);
    if (!v4) return std::nullopt;
    IPAddress ip;
    std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), ip.bytes.begin());
    std::copy(v4->begin(), v4->end(), ip.bytes.begin() + 12);
    ip.from_ipv4_text = true;
    return ip;
  }
  const auto v6 = ParseIPv6(text);
  if (!v6) return std::nullopt;
  return IPAddress{*v6, false};
}

std::string FormatIP(const IPAddress& ip) {
  if (ip.from_ipv4_text) {
    return std::to_string(ip.bytes[12]) + "." + std::to_string(ip.bytes[13]) + "." +
           std::to_string(ip.bytes[14]) + "." + std::to_string(ip.bytes[15]);
  }
  std::array<unsigned, 8> groups{};
  for (std::size_t g = 0; g < 8; ++g) groups[g] = (ip.bytes[2 * g] << 8) | ip.bytes[2 * g + 1];
  // The first longest run of at least two zero groups.
  int best_start = -1;
  int best_len = 1;
  for (int g = 0; g < 8;) {
    if (groups[static_cast<std::size_t>(g)] != 0) {
      ++g;
      continue;
    }
    int end = g;
    while (end < 8 && groups[static_cast<std::size_t>(end)] == 0) ++end;
    if (end - g > best_len) {
      best_start = g;
      best_len = end - g;
    }
    g = end;
  }
  std::string out;
  char buf[8];
  for (int g = 0; g < 8; ++g) {
    if (g == best_start) {
      out += "::";
      g += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    const auto res = std::to_chars(buf, buf + sizeof buf, groups[static_cast<std::size_t>(g)], 16);
    out.append(buf, res.ptr);
  }
  return out;
}

bool IPNetwork::Contains(const IPAddress& ip) const {
  int left = bits;
  for (std::size_t i = 0; i < 16 && left > 0; ++i, left -= 8) {
    const int take = left >= 8 ? 8 : left;
    const auto mask = static_cast<std::uint8_t>(0xff << (8 - take));
    if ((ip.bytes[i] & mask) != (base.bytes[i] & mask)) return false;
  }
  return true;
}

std::optional<IPNetwork> ParseCIDR(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto ip = ParseIP(text.substr(0, slash));
  const std::string_view digits = text.substr(slash + 1);
  if (!ip || digits.empty() || digits.size() > 3) return std::nullopt;
  int bits = 0;
  for (const char c : digits) {
    if (!IsDigit(c)) return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  const int max_bits = ip->from_ipv4_text ? 32 : 128;
  if (bits > max_bits) return std::nullopt;
  return IPNetwork{*ip, ip->from_ipv4_text ? bits + 96 : bits};
}

}  // namespace velmora::proxychoice
