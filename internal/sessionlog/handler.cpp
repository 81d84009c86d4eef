#include "internal/sessionlog/handler.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "internal/base/json_quote.h"

namespace velmora::sessionlog {

namespace {

constexpr std::array<std::string_view, 21> kAllowedKeys = {
    "request_id",
    "stream_id",
    "device_id",
    "link",
    "cause",
    "reason",
    "detail",
    "code",
    "close_code",
    "peer_close_code",
    "http_status",
    "bytes_to_server",
    "bytes_from_server",
    "seconds",
    "screen",
    "paused",
    "version",
    "protocol",
    "word",
    "role",
    "codec",
};

bool Allowed(std::string_view key) {
  return std::find(kAllowedKeys.begin(), kAllowedKeys.end(), key) != kAllowedKeys.end();
}

// 1 to 160 printable ASCII characters, space included.
bool KeptMessage(std::string_view message) {
  return !message.empty() && message.size() <= 160 &&
         std::all_of(message.begin(), message.end(), [](char c) { return c >= ' ' && c <= '~'; });
}

// At most 80 letters, digits and _ . : / -; the empty text too.
bool KeptText(std::string_view text) {
  return text.size() <= 80 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '_' || c == '.' || c == ':' || c == '/' || c == '-';
         });
}

log::Value Kept(const log::Value& value) {
  log::Value v = value.Resolve();
  switch (v.GetKind()) {
    case log::Value::Kind::kBool:
    case log::Value::Kind::kInt:
    case log::Value::Kind::kUint:
      return v;
    case log::Value::Kind::kString:
      return KeptText(v.AsString()) ? v : log::Value(kNotLogged);
    default:
      return log::Value(kNotLogged);
  }
}

void AppendJson(std::string& out, const log::Value& v) {
  switch (v.GetKind()) {
    case log::Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      return;
    case log::Value::Kind::kInt:
      out += std::to_string(v.AsInt());
      return;
    case log::Value::Kind::kUint:
      out += std::to_string(v.AsUint());
      return;
    default:
      json::AppendQuoted(out, v.Text());
      return;
  }
}

}  // namespace

std::vector<log::Attr> Filter(std::span<const log::Attr> attrs) {
  std::vector<log::Attr> kept;
  for (const log::Attr& a : attrs) {
    if (Allowed(a.key)) kept.push_back(log::Attr{a.key, Kept(a.value)});
  }
  return kept;
}

Handler::Handler(std::shared_ptr<File> file, log::Level level, log::WallClock now)
    : Handler(Key{}, std::move(file), level, std::move(now), {}) {}

Handler::Handler(Key /*only WithAttrs*/, std::shared_ptr<File> file, log::Level level,
                 log::WallClock now, std::vector<log::Attr> attrs)
    : file_(std::move(file)),
      level_(level),
      now_(now ? std::move(now) : log::WallClock(log::Now)),
      attrs_(std::move(attrs)) {}

bool Handler::Enabled(log::Level level) const { return level >= level_; }

base::Result<void> Handler::Handle(const log::Record& record) const {
  // Sorted by key in byte order; a later value for a key wins.
  std::map<std::string, log::Value, std::less<>> members;
  members["time"] = log::FormatRFC3339(now_(), 0);
  members["level"] = log::LevelName(record.level);
  members["msg"] =
      KeptMessage(record.message) ? log::Value(record.message) : log::Value(kNotLogged);
  for (const log::Attr& a : attrs_) members[a.key] = a.value;
  for (const log::Attr& a : Filter(record.attrs)) members[a.key] = a.value;

  std::string line = "{";
  for (const auto& [key, value] : members) {
    if (line.size() > 1) line += ',';
    json::AppendQuoted(line, key);
    line += ':';
    AppendJson(line, value);
  }
  line += "}\n";
  return file_->Write(line);
}

std::shared_ptr<const log::Handler> Handler::WithAttrs(std::span<const log::Attr> attrs) const {
  std::vector<log::Attr> all = attrs_;
  for (log::Attr& a : Filter(attrs)) all.push_back(std::move(a));
  return std::make_shared<const Handler>(Key{}, file_, level_, now_, std::move(all));
}

Tee::Tee(std::vector<std::shared_ptr<const log::Handler>> members) : members_(std::move(members)) {}

bool Tee::Enabled(log::Level level) const {
  return std::any_of(members_.begin(), members_.end(),
                     [level](const auto& m) { return m->Enabled(level); });
}

base::Result<void> Tee::Handle(const log::Record& record) const {
  std::vector<base::Error> errors;
  for (const auto& m : members_) {
    if (!m->Enabled(record.level)) continue;
    if (auto handled = m->Handle(record); !handled) errors.push_back(handled.error());
  }
  if (!errors.empty()) return base::Fail(base::Error::Join(std::move(errors)));
  return {};
}

std::shared_ptr<const log::Handler> Tee::WithAttrs(std::span<const log::Attr> attrs) const {
  std::vector<std::shared_ptr<const log::Handler>> members;
  members.reserve(members_.size());
  for (const auto& m : members_) members.push_back(m->WithAttrs(attrs));
  return std::make_shared<Tee>(std::move(members));
}

}  // namespace velmora::sessionlog
