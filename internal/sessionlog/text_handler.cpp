#include "internal/sessionlog/text_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace velmora::sessionlog {
namespace {

// The code point of the well-formed UTF-8 sequence at the start of text and its length; none for
// a byte that starts no such sequence (a stray continuation, an overlong form, a surrogate, past
// U+10FFFF, cut short).
std::optional<std::pair<char32_t, std::size_t>> DecodeOne(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t size = 0;
  char32_t cp = 0;
  char32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < size) return std::nullopt;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (byte(i) & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return std::pair(cp, size);
}

// Characters that a viewer may take for a line end or that reorder what is shown: C1 controls
// (NEL among them), the line and paragraph separators and the bidirectional controls.
bool Hidden(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
         cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// The text with its escapes, and whether it must be quoted.
std::pair<std::string, bool> Escape(std::string_view text) {
  std::string out;
  bool quote = text.empty();
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80) {
      ++at;
      switch (c) {
        case '"':
          out += "\\\"";
          quote = true;
          continue;
        case '\\':
          out += "\\\\";
          continue;
        case '\n':
          out += "\\n";
          quote = true;
          continue;
        case '\r':
          out += "\\r";
          quote = true;
          continue;
        case '\t':
          out += "\\t";
          quote = true;
          continue;
        default:
          if (u < ' ' || u == 0x7F) {
            out += fmt::format("\\x{:02x}", u);
            quote = true;
          } else {
            out += c;
            quote = quote || c == ' ' || c == '=';
          }
          continue;
      }
    }
    const auto decoded = DecodeOne(text.substr(at));
    if (!decoded) {
      out += fmt::format("\\x{:02x}", u);
      quote = true;
      ++at;
      continue;
    }
    const auto [cp, size] = *decoded;
    if (Hidden(cp)) {
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(cp));
      quote = true;
    } else {
      out.append(text.substr(at, size));
    }
    at += size;
  }
  return {std::move(out), quote};
}

void AppendPair(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += TextValue(key);
  line += '=';
  line += TextValue(value);
}

}  // namespace

std::string TextValue(std::string_view text) {
  auto [escaped, quote] = Escape(text);
  // Unquoted, a value is exactly its text: a backslash stands for itself.
  if (!quote) return std::string(text);
  return "\"" + escaped + "\"";
}

LineSink FileSink(std::shared_ptr<File> file) {
  return [file = std::move(file)](std::string_view line) { return file->Write(line); };
}

TextHandler::TextHandler(LineSink sink, log::Level level, std::vector<log::Attr> attrs)
    : sink_(std::move(sink)), level_(level), attrs_(std::move(attrs)) {}

bool TextHandler::Enabled(log::Level level) const { return level >= level_; }

base::Result<void> TextHandler::Handle(const log::Record& record) const {
  std::string line;
  AppendPair(line, "time", log::FormatRFC3339(record.time, 3));
  AppendPair(line, "level", log::LevelName(record.level));
  AppendPair(line, "msg", record.message);
  for (const auto* attrs : {&attrs_, &record.attrs}) {
    for (const log::Attr& attr : *attrs) AppendPair(line, attr.key, attr.value.Text());
  }
  line += '\n';
  return sink_(line);
}

std::shared_ptr<const log::Handler> TextHandler::WithAttrs(std::span<const log::Attr> attrs) const {
  std::vector<log::Attr> all = attrs_;
  all.insert(all.end(), attrs.begin(), attrs.end());
  return std::make_shared<TextHandler>(sink_, level_, std::move(all));
}

}  // namespace velmora::sessionlog
