#include "internal/enrol/text.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace velmora::enrol {
namespace {

constexpr std::size_t kMaxTypedBytes = 64;
constexpr std::size_t kMaxTextChars = 64;

// One decoded character: its code point, or none for a byte that starts no valid sequence.
struct Char {
  std::optional<char32_t> rune;
  std::string_view bytes;
};

// Decodes the character at text[i] with the strict rules of UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF); an invalid byte is one Char of its own.
Char DecodeAt(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
  const auto cont = [&](std::size_t k) { return k < text.size() && (byte(k) & 0xC0) == 0x80; };
  const std::uint8_t b0 = byte(i);
  const Char invalid{std::nullopt, text.substr(i, 1)};
  if (b0 < 0x80) return {b0, text.substr(i, 1)};
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(i + 1)) return invalid;
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (byte(i + 1) & 0x3F)), text.substr(i, 2)};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return invalid;
    const char32_t r = (b0 & 0x0F) << 12 | (byte(i + 1) & 0x3F) << 6 | (byte(i + 2) & 0x3F);
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return invalid;
    return {r, text.substr(i, 3)};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return invalid;
    const char32_t r = (b0 & 0x07) << 18 | (byte(i + 1) & 0x3F) << 12 | (byte(i + 2) & 0x3F) << 6 |
                       (byte(i + 3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return invalid;
    return {r, text.substr(i, 4)};
  }
  return invalid;
}

std::vector<Char> Decode(std::string_view text) {
  std::vector<Char> chars;
  for (std::size_t i = 0; i < text.size();) {
    chars.push_back(DecodeAt(text, i));
    i += chars.back().bytes.size();
  }
  return chars;
}

bool ValidUTF8(const std::vector<Char>& chars) {
  return std::ranges::all_of(chars, [](const Char& c) { return c.rune.has_value(); });
}

// Controls (C0, DEL, C1) and the bidirectional embeddings, overrides and isolates.
bool Unprintable(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

bool IsSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0D) || r == 0x20 || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

// What a typed code may hold between its characters: blanks, a byte order mark, dashes.
bool Separator(char32_t r) {
  return IsSpace(r) || r == 0xFEFF || r == '-' || (r >= 0x2010 && r <= 0x2015) || r == 0x2212;
}

}  // namespace

bool IsState(std::string_view state) {
  return state == kStateWaiting || std::ranges::find(kKnownStates, state) != kKnownStates.end();
}

bool IsOpenState(std::string_view state) {
  return state == kStateCreated || state == kStateClaimed || state == kStateConfirmed;
}

std::optional<std::string> NormalizeCode(std::string_view typed) {
  if (typed.size() > kMaxTypedBytes) return std::nullopt;
  const std::vector<Char> chars = Decode(typed);
  if (!ValidUTF8(chars)) return std::nullopt;
  std::string code;
  for (const Char& c : chars) {
    char32_t r = *c.rune;
    if (Separator(r)) continue;
    if (r >= 'a' && r <= 'z') r = r - 'a' + 'A';
    if (r == 'I' || r == 'L') r = '1';
    if (r == 'O') r = '0';
    if (r >= 0x80 || kCodeAlphabet.find(static_cast<char>(r)) == std::string_view::npos) {
      return std::nullopt;
    }
    code += static_cast<char>(r);
  }
  if (code.size() != kCodeLength) return std::nullopt;
  return code;
}

base::Result<void> CheckText(std::string_view label, std::string_view text) {
  const std::vector<Char> chars = Decode(text);
  if (!ValidUTF8(chars)) return base::Fail("{} is not valid UTF-8", label);
  if (chars.empty() || chars.size() > kMaxTextChars) {
    return base::Fail("{} must be 1 to {} characters", label, kMaxTextChars);
  }
  for (const Char& c : chars) {
    if (Unprintable(*c.rune) || *c.rune == 0xFFFD) {
      return base::Fail("{} has control or bidi characters", label);
    }
  }
  return {};
}

std::string Printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_invalid_run = false;
  for (const Char& c : Decode(text)) {
    if (!c.rune) {
      if (!in_invalid_run) out += '?';
      in_invalid_run = true;
      continue;
    }
    in_invalid_run = false;
    if (Unprintable(*c.rune)) {
      out += '?';
    } else {
      out += c.bytes;
    }
  }
  return out;
}

std::string CleanLocal(std::string_view text, std::string_view fallback) {
  const std::string printable = Printable(text);
  std::vector<Char> chars = Decode(printable);
  const auto space = [](const Char& c) { return IsSpace(*c.rune); };
  const auto trim_end = [&] {
    while (!chars.empty() && space(chars.back())) chars.pop_back();
  };
  const auto first = std::ranges::find_if_not(chars, space);
  chars.erase(chars.begin(), first);
  trim_end();
  if (chars.size() > kMaxTextChars) {
    chars.resize(kMaxTextChars);
    trim_end();
  }
  if (chars.empty()) return std::string(fallback);
  std::string out;
  for (const Char& c : chars) out += c.bytes;
  return out;
}

}  // namespace velmora::enrol
