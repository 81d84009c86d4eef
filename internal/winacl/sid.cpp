#include "internal/winacl/sid.h"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <vector>

namespace velmora::winacl {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at text[at]; a malformed one reads as U+FFFD and consumes one byte.
char32_t NextCodePoint(std::string_view text, std::size_t& at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, min = 0x10000;
  } else {
    ++at;
    return kReplacement;
  }
  if (at + length > text.size()) {
    ++at;
    return kReplacement;
  }
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) {
      ++at;
      return kReplacement;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return kReplacement;
  }
  at += length;
  return cp;
}

std::vector<std::uint8_t> UpcasedUTF16LE(std::string_view name) {
  std::vector<std::uint8_t> out;
  out.reserve(name.size() * 2);
  const auto put = [&out](char16_t unit) {
    const char16_t upper = detail::UpcaseUnit(unit);
    out.push_back(static_cast<std::uint8_t>(upper & 0xFF));
    out.push_back(static_cast<std::uint8_t>(upper >> 8));
  };
  for (std::size_t at = 0; at < name.size();) {
    const char32_t cp = NextCodePoint(name, at);
    if (cp < 0x10000) {
      put(static_cast<char16_t>(cp));
    } else {
      const char32_t rest = cp - 0x10000;
      put(static_cast<char16_t>(0xD800 + (rest >> 10)));
      put(static_cast<char16_t>(0xDC00 + (rest & 0x3FF)));
    }
  }
  return out;
}

bool Decimal(std::string_view digits, std::uint64_t max) {
  if (digits.empty() || digits.size() > 20) return false;
  // A leading zero is how the system never writes a number, but it reads one; refuse signs only.
  std::uint64_t value = 0;
  const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  return err == std::errc() && end == digits.data() + digits.size() && value <= max;
}

bool HexAuthority(std::string_view text) {
  if (text.size() != 14 || (text.substr(0, 2) != "0x" && text.substr(0, 2) != "0X")) return false;
  for (const char ch : text.substr(2)) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) return false;
  }
  return true;
}

}  // namespace

std::string ServiceSID(std::string_view service_name) {
  const std::vector<std::uint8_t> name = UpcasedUTF16LE(service_name);
  std::array<unsigned char, SHA_DIGEST_LENGTH> digest{};
  SHA1(name.data(), name.size(), digest.data());
  std::string sid = "S-1-5-80";
  for (std::size_t i = 0; i < digest.size(); i += 4) {
    const std::uint32_t part = static_cast<std::uint32_t>(digest[i]) |
                               static_cast<std::uint32_t>(digest[i + 1]) << 8 |
                               static_cast<std::uint32_t>(digest[i + 2]) << 16 |
                               static_cast<std::uint32_t>(digest[i + 3]) << 24;
    sid += fmt::format("-{}", part);
  }
  return sid;
}

bool ValidSID(std::string_view text) {
  if (!text.starts_with("S-1-")) return false;
  text.remove_prefix(4);
  int parts = 0;
  while (true) {
    const std::size_t dash = text.find('-');
    const std::string_view part = text.substr(0, dash);
    const bool ok = parts == 0 ? (Decimal(part, 0xFFFFFFFFull) || HexAuthority(part))
                               : Decimal(part, 0xFFFFFFFFull);
    if (!ok) return false;
    ++parts;
    if (dash == std::string_view::npos) break;
    text.remove_prefix(dash + 1);
  }
  return parts <= 16;
}

}  // namespace velmora::winacl
