// TextValue on any bytes: the line it gives is printable UTF-8 with nothing a viewer could take
// for a line end or a reordering, and reading its escapes back gives the value.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/sessionlog/text_handler.h"

namespace {

std::optional<int> Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return std::nullopt;
}

void AppendUTF8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The value a quoted text stands for; none when its escapes are not the writer's.
std::optional<std::string> Unquote(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '"') return std::nullopt;
    if (text[at] != '\\') {
      out += text[at];
      continue;
    }
    if (++at >= text.size()) return std::nullopt;
    const char kind = text[at];
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
    if (digits == 0) {
      const std::string_view plain = "\"\\nrt";
      const std::string_view meant = "\"\\\n\r\t";
      const auto which = plain.find(kind);
      if (which == std::string_view::npos) return std::nullopt;
      out += meant[which];
      continue;
    }
    char32_t value = 0;
    for (std::size_t i = 1; i <= digits; ++i) {
      if (at + i >= text.size()) return std::nullopt;
      const auto digit = Hex(text[at + i]);
      if (!digit) return std::nullopt;
      value = value << 4 | static_cast<char32_t>(*digit);
    }
    at += digits;
    if (kind == 'x') {
      out += static_cast<char>(value);
    } else {
      AppendUTF8(out, value);
    }
  }
  return out;
}

// Printable, valid UTF-8, none of the characters that must be escaped.
bool Clean(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x20 || lead == 0x7F) return false;
    if (lead < 0x80) {
      ++at;
      continue;
    }
    const std::size_t size = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (lead < 0xC2 || lead > 0xF4 || at + size > text.size()) return false;
    char32_t cp = lead & (size == 2 ? 0x1F : size == 3 ? 0x0F : 0x07);
    for (std::size_t i = 1; i < size; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xC0) != 0x80) return false;
      cp = cp << 6 | (next & 0x3F);
    }
    const char32_t least = size == 2 ? 0x80 : size == 3 ? 0x800 : 0x10000;
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp <= 0x9F || cp == 0x2028 || cp == 0x2029 || cp == 0x061C || cp == 0x200E ||
        cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069)) {
      return false;
    }
    at += size;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view value(reinterpret_cast<const char*>(data), size);
  const std::string written = velmora::sessionlog::TextValue(value);
  if (!Clean(written)) std::abort();
  if (written.empty() || written.front() != '"') {
    if (written != value) std::abort();
    return 0;
  }
  const auto read = Unquote(written);
  if (!read || *read != value) std::abort();
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t*, std::size_t)) {
  const std::string_view seeds[] = {
      "plain", "", "a b=\"c\"\\", "x\ty\x01", "ok\xc2\x85time=x", "a\xe2\x80\xa8" "b",
      "\xe2\x80\xae" "exe", "\xff\xc0\xaf", "\xed\xa0\x80", "caf\xc3\xa9",
  };
  for (const std::string_view seed : seeds) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
