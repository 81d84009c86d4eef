#include "internal/screenproto/table.h"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>

#include "internal/proxychoice/ipaddr.h"

namespace velmora::screenproto {
namespace {

using enum FieldKind;
constexpr Sender kDev = Sender::kDevice;
constexpr Sender kView = Sender::kViewer;
constexpr Sender kHelp = Sender::kHelper;
constexpr std::int64_t kMaxCounter = 9007199254740991;  // 2^53 - 1

field Of(std::string_view name, FieldKind kind) {
  field f;
  f.name = name;
  f.kind = kind;
  return f;
}
field Int(std::string_view name, std::int64_t lo, std::int64_t hi) {
  field f = Of(name, kInteger);
  f.lo = lo;
  f.hi = hi;
  return f;
}
field Bool(std::string_view name) { return Of(name, kBoolean); }
field Enum(std::string_view name, std::vector<std::string_view> words) {
  field f = Of(name, kEnumeration);
  f.words = std::move(words);
  return f;
}
field Codec() {
  return Enum("codec",
              std::vector<std::string_view>(std::begin(kCodecNames), std::end(kCodecNames)));
}

bool StateEnded(const json::Value& object) {
  const json::Value* state = object.Find("state");
  return state != nullptr && state->IsString() && state->AsString() == "ended";
}

std::vector<field> PointerFields() {
  return {Int("x", 0, 8191), Int("y", 0, 8191), Int("buttons", 0, 31), Int("wheel", -8, 8)};
}
std::vector<field> KeyFields() { return {Int("keysym", 1, 4294967295), Bool("down")}; }

std::vector<msgSpec> BuildTable() {
  const auto row = [](std::string_view name, std::uint8_t code, Kind kind,
                      std::vector<Sender> froms, std::vector<field> fields) {
    msgSpec r;
    r.name = name;
    r.code = code;
    r.kind = kind;
    r.froms = std::move(froms);
    r.fields = std::move(fields);
    return r;
  };
  constexpr Kind S = Kind::kSession;
  constexpr Kind H = Kind::kHelper;
  std::vector<msgSpec> t;
  t.push_back(row("hello", 0x01, S, {kDev},
                  {Int("protocol", 1, 1), Codec(), Int("width", 1, 8192), Int("height", 1, 8192),
                   Int("dpr", 100, 400), Bool("pointer"), Bool("keys"), Bool("clipboard"),
                   Of("session", kSessionToken)}));
  t.back().hello = true;
  t.push_back(
      row("viewer_hello", 0x02, S, {kView},
          {Int("protocol", 1, 1), Of("codecs", kCodecList), Of("session", kOptionalSessionToken)}));
  t.back().hello = true;
  t.push_back(row("video", kVideoCode, S, {kDev}, {}));
  t.back().binary = true;
  field reason = Enum("reason", {"user_ended", "left", "swept", "removed", "revoked", "time_limit",
                                 "error", "no_helper", "denied", "stale"});
  reason.cond = StateEnded;
  t.push_back(row("state", 0x11, S, {kDev},
                  {Enum("state", {"waiting_permission", "live", "paused", "ended"}), reason}));
  t.push_back(row("clipboard", 0x12, S, {kDev, kView}, {Of("text", kText)}));
  t.push_back(row("path", 0x13, S, {kDev, kView},
                  {Enum("op", {"direct_ready", "use_direct", "use_relay"})}));
  t.push_back(row("ping", 0x14, S, {kDev, kView}, {Of("id", kId)}));
  t.push_back(row("pong", 0x15, S, {kDev, kView}, {Of("id", kId)}));
  t.push_back(row("stats", 0x16, S, {kDev, kView},
                  {Int("frames", 0, kMaxCounter), Int("dropped", 0, kMaxCounter),
                   Int("bytes_relay", 0, kMaxCounter), Int("bytes_direct", 0, kMaxCounter)}));
  t.push_back(row("signal", 0x17, S, {kDev, kView},
                  {Enum("kind", {"offer", "answer", "candidate"}), Of("data", kSignalData)}));
  t.push_back(row("pointer", 0x20, S, {kView}, PointerFields()));
  t.push_back(row("key", 0x21, S, {kView}, KeyFields()));
  t.push_back(row("want", 0x22, S, {kView},
                  {Int("max_width", 1, 8192), Int("max_height", 1, 8192), Bool("keyframe")}));
  t.push_back(row("chunk", kChunkCode, S, {kDev}, {}));

  t.push_back(row("hello", 0x80, H, {kDev}, {Int("protocol", 1, 1)}));
  t.back().hello = true;
  t.push_back(row("start", 0x81, H, {kDev},
                  {Codec(), Int("max_width", 1, 8192), Int("max_height", 1, 8192),
                   Int("fps", 1, 60), Int("bitrate_kbps", 100, 50000)}));
  t.push_back(row("keyframe", 0x82, H, {kDev}, {}));
  t.push_back(row("bitrate", 0x83, H, {kDev}, {Int("bitrate_kbps", 100, 50000)}));
  t.push_back(row("pointer", 0x84, H, {kDev}, PointerFields()));
  t.push_back(row("key", 0x85, H, {kDev}, KeyFields()));
  t.push_back(row("clipboard", 0x86, H, {kDev}, {Of("text", kText)}));
  t.push_back(row("stop", 0x87, H, {kDev}, {}));
  t.push_back(row("pause", 0x88, H, {kDev}, {}));
  t.push_back(row("resume", 0x89, H, {kDev}, {}));
  t.push_back(row("hello", 0xA0, H, {kHelp}, {Int("protocol", 1, 1)}));
  t.back().hello = true;
  t.push_back(row("info", 0xA1, H, {kHelp},
                  {Codec(), Int("width", 1, 8192), Int("height", 1, 8192), Int("dpr", 100, 400)}));
  t.push_back(row("frame", kFrameCode, H, {kHelp}, {}));
  t.back().binary = true;
  t.push_back(row("clipboard", 0xA3, H, {kHelp}, {Of("text", kText)}));
  t.push_back(
      row("state", 0xA4, H, {kHelp}, {Enum("state", {"waiting_permission", "live", "paused"})}));
  t.push_back(row("error", 0xA5, H, {kHelp},
                  {Enum("word", {"denied", "no_capture", "no_encoder", "no_input", "failed"})}));
  t.back().ended = true;
  t.push_back(row("chunk", kChunkCode, H, {kHelp}, {}));
  return t;
}

struct Table {
  std::vector<msgSpec> rows = BuildTable();
  // Decoding: per table kind (session, helper), the row of each code.
  std::array<std::array<const msgSpec*, 256>, 2> byCode{};

  Table() {
    for (const msgSpec& r : rows) byCode[r.kind == Kind::kHelper ? 1 : 0][r.code] = &r;
  }
};

const Table& TheTable() {
  static const Table table;
  return table;
}

json::Type JsonType(FieldKind kind) {
  switch (kind) {
    case kInteger:
      return json::Type::kNumber;
    case kBoolean:
      return json::Type::kBool;
    default:
      return json::Type::kString;
  }
}

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool IsToken(std::string_view text) {
  return text.size() == 22 && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool IsId(std::string_view text) {
  return !text.empty() && text.size() <= 16 && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
}

bool IsCodecList(std::string_view text) {
  std::vector<std::string_view> seen;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    if (std::find(std::begin(kCodecNames), std::end(kCodecNames), item) == std::end(kCodecNames) ||
        std::find(seen.begin(), seen.end(), item) != seen.end()) {
      return false;
    }
    seen.push_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return seen.size() <= 3;
}

// The parser has made sure of UTF-8; what is left is length and control characters.
bool IsText(std::string_view text) {
  return !text.empty() && text.size() <= 4096 && std::none_of(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r';
  });
}

bool IsSignalData(std::string_view text) {
  return !text.empty() && text.size() <= 4096 && text.find('\0') == std::string_view::npos;
}

bool IsPrivateOrLinkLocal(const proxychoice::IPAddress& ip) {
  static const std::array<proxychoice::IPNetwork, 6> kNets = [] {
    std::array<proxychoice::IPNetwork, 6> nets;
    const std::array<std::string_view, 6> texts = {
        "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "fc00::/7", "fe80::/10"};
    for (std::size_t i = 0; i < texts.size(); ++i) nets[i] = *proxychoice::ParseCIDR(texts[i]);
    return nets;
  }();
  return std::any_of(kNets.begin(), kNets.end(),
                     [&](const proxychoice::IPNetwork& net) { return net.Contains(ip); });
}

}  // namespace

bool msgSpec::sentBy(Sender sender) const {
  return std::find(froms.begin(), froms.end(), sender) != froms.end();
}

std::span<const msgSpec> messageTable() { return TheTable().rows; }

const msgSpec* rowByCode(Kind kind, std::uint8_t code) {
  return TheTable().byCode[tableKind(kind) == Kind::kHelper ? 1 : 0][code];
}

const msgSpec* rowByName(Kind kind, Sender sender, std::string_view name) {
  const Kind k = tableKind(kind);
  for (const msgSpec& r : TheTable().rows) {
    if (r.kind == k && r.name == name && r.sentBy(sender)) return &r;
  }
  return nullptr;
}

base::Result<json::Value> parseObject(std::span<const std::uint8_t> payload) {
  const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
  // Repeated keys are let through the parse so that a fault anywhere in the text is found
  // first; they are judged on the top-level members afterwards.
  auto value = json::Parse(text, {.duplicates = json::Duplicates::kLastWins,
                                  .require_object = true,
                                  .max_depth = 64,
                                  .on_key = nullptr,
                                  .on_value = nullptr});
  if (!value) return base::Fail(violation(kBadJSON));
  std::unordered_set<std::string_view> keys;
  for (const json::Value::Member& member : value->Members()) {
    if (!keys.insert(member.key).second) return base::Fail(violation(kDuplicateField));
  }
  return std::move(*value);
}

base::Result<void> check(const msgSpec& row, const json::Value& object) {
  const auto exists = [&](const field& f) { return f.cond == nullptr || f.cond(object); };
  const auto spec = [&](std::string_view name) -> const field* {
    for (const field& f : row.fields) {
      if (f.name == name) return &f;
    }
    return nullptr;
  };
  for (const json::Value::Member& member : object.Members()) {
    const field* f = spec(member.key);
    if (f == nullptr || !exists(*f)) return base::Fail(violation(kUnknownField));
  }
  for (const field& f : row.fields) {
    if (exists(f) && object.Find(f.name) == nullptr) return base::Fail(violation(kMissingField));
  }
  for (const field& f : row.fields) {
    const json::Value* v = object.Find(f.name);
    if (v == nullptr) continue;
    const bool typed = f.kind == kInteger ? v->IsIntegerText() : v->GetType() == JsonType(f.kind);
    if (!typed) return base::Fail(violation(kWrongType));
  }
  for (const field& f : row.fields) {
    const json::Value* v = object.Find(f.name);
    if (v != nullptr && !valueOK(f, *v)) return base::Fail(violation(kValue));
  }
  return {};
}

bool valueOK(const field& spec, const json::Value& value) {
  switch (spec.kind) {
    case kInteger: {
      const auto n = value.ToInt64();
      return n && *n >= spec.lo && *n <= spec.hi;
    }
    case kBoolean:
      return value.IsBool();
    case kEnumeration:
      return std::find(spec.words.begin(), spec.words.end(), value.AsString()) != spec.words.end();
    case kText:
      return IsText(value.AsString());
    case kSignalData:
      return IsSignalData(value.AsString());
    case kId:
      return IsId(value.AsString());
    case kSessionToken:
      return IsToken(value.AsString());
    case kOptionalSessionToken:
      return value.AsString().empty() || IsToken(value.AsString());
    case kCodecList:
      return IsCodecList(value.AsString());
  }
  return false;
}

bool candidateOK(std::string_view line) {
  constexpr std::string_view kPrefix = "candidate:";
  if (!line.starts_with(kPrefix)) return false;
  line.remove_prefix(kPrefix.size());
  // Split at runs of white space; the fifth part is the connection address.
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  std::string_view address;
  int parts = 0;
  std::size_t at = line.find_first_not_of(kSpace);
  while (at != std::string_view::npos) {
    const std::size_t end = line.find_first_of(kSpace, at);
    ++parts;
    if (parts == 5) address = line.substr(at, end == std::string_view::npos ? end : end - at);
    if (end == std::string_view::npos) break;
    at = line.find_first_not_of(kSpace, end);
  }
  if (parts < 5) return false;
  if (address.size() > 6 && address.ends_with(".local")) return true;
  const auto ip = proxychoice::ParseIP(address);
  return ip && IsPrivateOrLinkLocal(*ip);
}

}  // namespace velmora::screenproto
