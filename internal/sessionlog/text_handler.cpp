#include "internal/sessionlog/text_handler.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace velmora::sessionlog {
namespace {

bool NeedsQuotes(std::string_view text) {
  return text.empty() || std::any_of(text.begin(), text.end(), [](char c) {
           const auto u = static_cast<unsigned char>(c);
           return u <= ' ' || u == 0x7F || c == '=' || c == '"';
         });
}

void AppendPair(std::string& line, std::string_view key, std::string_view value) {
  if (!line.empty()) line += ' ';
  line += TextValue(key);
  line += '=';
  line += TextValue(value);
}

}  // namespace

std::string TextValue(std::string_view text) {
  if (!NeedsQuotes(text)) return std::string(text);
  std::string out = "\"";
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (u < ' ' || u == 0x7F) {
          out += fmt::format("\\x{:02x}", u);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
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
