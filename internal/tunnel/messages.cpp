#include "internal/tunnel/messages.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <utility>

#include "internal/base/encoding.h"
#include "internal/base/json_quote.h"
#include "internal/enrol/protocol.h"
#include "internal/enrol/text.h"
#include "internal/sign/ids.h"
#include "internal/sign/key.h"

namespace velmora::tunnel {
namespace {

// Reads one flat object of text members and names the first rule it breaks. Keys and values
// arrive unescaped; an object or array as a value is refused before it is entered.
class MemberReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::map<std::string, std::string, std::less<>> members;
  // The violation that stopped the reading; none when the object was read whole.
  std::optional<std::string_view> word;

  bool null() override { return Value(); }
  bool boolean(bool) override { return Value(); }
  bool number_integer(number_integer_t) override { return Value(); }
  bool number_unsigned(number_unsigned_t) override { return Value(); }
  bool number_float(number_float_t, const string_t&) override { return Value(); }
  bool binary(binary_t&) override { return Value(); }
  bool string(string_t& value) override {
    if (depth_ == 0) return Stop(kNotAnObject);
    members.insert_or_assign(std::move(key_), std::move(value));
    return true;
  }
  bool start_object(std::size_t) override {
    if (depth_ > 0) return Stop(kBadValue);
    depth_ = 1;
    return true;
  }
  bool key(string_t& key) override {
    if (members.contains(key)) return Stop(kDuplicateField);
    key_ = std::move(key);
    return true;
  }
  bool end_object() override {
    depth_ = 0;
    ended_ = true;
    return true;
  }
  bool start_array(std::size_t) override { return Value(); }
  bool end_array() override { return Stop(kInvalidJSON); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return Stop(ended_ ? kTextAfterObject : kInvalidJSON);
  }

 private:
  bool Value() { return Stop(depth_ == 0 ? kNotAnObject : kBadValue); }
  bool Stop(std::string_view w) {
    word = w;
    return false;
  }

  int depth_ = 0;
  bool ended_ = false;
  std::string key_;
};

struct TypeRule {
  std::string_view type;
  std::span<const std::string_view> required;
  std::span<const std::string_view> optional;
};

constexpr std::string_view kPingKeys[] = {"t", "id"};
constexpr std::string_view kOpenKeys[] = {"t", "stream_id", "nonce", "request_id"};
constexpr std::string_view kOpenOptional[] = {"kind", "viewer"};
constexpr std::string_view kByeKeys[] = {"t", "reason"};
constexpr std::string_view kEndKeys[] = {"t", "stream_id", "reason"};
constexpr std::string_view kKeepKeys[] = {"t", "stream_id"};

constexpr TypeRule kTypeRules[] = {
    {kPing, kPingKeys, {}}, {kOpen, kOpenKeys, kOpenOptional},
    {kBye, kByeKeys, {}},   {kEnd, kEndKeys, {}},
    {kKeep, kKeepKeys, {}},
};

bool AllOf(std::string_view text, std::size_t min, std::size_t max, bool (*allowed)(char)) {
  if (text.size() < min || text.size() > max) return false;
  for (const char c : text) {
    if (!allowed(c)) return false;
  }
  return true;
}

bool PingIDChar(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool RequestIDChar(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == '-';
}

bool OneOf(std::string_view word, std::span<const std::string_view> words) {
  return std::ranges::find(words, word) != words.end();
}
bool OneOf(std::string_view word, std::initializer_list<std::string_view> words) {
  return OneOf(word, std::span(words.begin(), words.size()));
}

// The value rules of each type; members holds exactly the keys the type allows.
bool ValuesValid(const serverMsg& m, bool has_kind, bool has_viewer) {
  if (m.T == kPing) return AllOf(m.ID, 1, 16, PingIDChar);
  if (m.T == kOpen) {
    return sign::ValidStreamID(m.StreamID) && sign::ValidNonce(m.Nonce) &&
           AllOf(m.RequestID, 1, 64, RequestIDChar) && (!has_kind || m.Kind == kKindScreen) &&
           (!has_viewer || enrol::CheckText("viewer", m.Viewer).has_value());
  }
  if (m.T == kBye) return OneOf(m.Reason, {"revoked", "replaced", "update_needed", "shutdown"});
  if (m.T == kEnd) {
    return sign::ValidStreamID(m.StreamID) &&
           OneOf(m.Reason, {"left", "swept", "removed", "revoked", "lease", "stale"});
  }
  return sign::ValidStreamID(m.StreamID);  // keep
}

// A JSON object written member by member in the order given, into one buffer sized up front so
// that a password in it is never left behind in a moved-from allocation. No HTML escapes: the
// server reads the bytes as they are.
class ObjectWriter {
 public:
  explicit ObjectWriter(std::size_t capacity = 128) { out_.reserve(capacity); }

  ObjectWriter& Text(std::string_view key, std::string_view value) {
    Key(key);
    AppendText(value);
    return *this;
  }
  ObjectWriter& Int(std::string_view key, int value) {
    Key(key);
    out_ += std::to_string(value);
    return *this;
  }
  ObjectWriter& Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
    return *this;
  }
  std::string& Finish() {
    out_ += '}';
    return out_;
  }

 private:
  void Key(std::string_view key) {
    out_ += out_.empty() ? '{' : ',';
    AppendText(key);
    out_ += ':';
  }
  void AppendText(std::string_view text) { json::AppendQuoted(out_, text, json::Escape::kMinimal); }

  std::string out_;
};

}  // namespace

base::Error violation(std::string_view word) {
  return base::Error::WithPayload(fmt::format("protocol violation: {}", word),
                                  errViolation{std::string(word)});
}

base::Result<serverMsg> parseServerMessage(std::string_view message) {
  if (message.size() > kMaxServerMessage) return base::Fail(violation(kFrameTooLarge));
  // The parser would skip a byte order mark; it is no JSON token.
  if (message.starts_with("\xEF\xBB\xBF")) return base::Fail(violation(kInvalidJSON));
  // The parser takes a NUL byte for the end of the input, so it reads only what comes before
  // one; a NUL after the object is text after it, and anywhere else no JSON.
  const std::size_t nul = message.find('\0');
  MemberReader reader;
  if (!nlohmann::json::sax_parse(message.substr(0, nul), &reader) || reader.word) {
    return base::Fail(violation(reader.word.value_or(kInvalidJSON)));
  }
  if (nul != std::string_view::npos) return base::Fail(violation(kTextAfterObject));
  auto& members = reader.members;
  const auto t = members.find("t");
  const TypeRule* rule = nullptr;
  for (const TypeRule& r : kTypeRules) {
    if (t != members.end() && t->second == r.type) rule = &r;
  }
  if (rule == nullptr) return base::Fail(violation(kUnknownType));
  for (const auto& [key, value] : members) {
    if (!OneOf(key, rule->required) && !OneOf(key, rule->optional)) {
      return base::Fail(violation(kBadFields));
    }
  }
  for (const std::string_view key : rule->required) {
    if (!members.contains(key)) return base::Fail(violation(kBadFields));
  }
  const auto take = [&](std::string_view key) {
    const auto it = members.find(key);
    return it == members.end() ? std::string() : std::move(it->second);
  };
  const bool has_kind = members.contains("kind");
  const bool has_viewer = members.contains("viewer");
  serverMsg m{.T = take("t"),
              .ID = take("id"),
              .StreamID = take("stream_id"),
              .Nonce = take("nonce"),
              .RequestID = take("request_id"),
              .Kind = take("kind"),
              .Viewer = take("viewer"),
              .Reason = take("reason")};
  if (!ValuesValid(m, has_kind, has_viewer)) return base::Fail(violation(kBadValue));
  return m;
}

std::string encode(const Hello& m) {
  return std::move(ObjectWriter()
                       .Text("t", "hello")
                       .Int("protocol", enrol::kLinkProtocol)
                       .Text("version", m.Version)
                       .Text("os", m.OS)
                       .Text("screen", m.Screen)
                       .Bool("paused", m.Paused)
                       .Finish());
}

std::string encode(const Status& m) {
  return std::move(ObjectWriter()
                       .Text("t", "status")
                       .Text("screen", m.Screen)
                       .Bool("paused", m.Paused)
                       .Finish());
}

std::string encode(const Pong& m) {
  return std::move(ObjectWriter().Text("t", "pong").Text("id", m.ID).Finish());
}

std::string encode(const Refuse& m) {
  return std::move(ObjectWriter()
                       .Text("t", "refuse")
                       .Text("stream_id", m.StreamID)
                       .Text("reason", m.Reason)
                       .Finish());
}

std::string encode(const Ended& m) {
  return std::move(ObjectWriter().Text("t", "ended").Text("stream_id", m.StreamID).Finish());
}

std::string encode(const Path& m) {
  return std::move(ObjectWriter()
                       .Text("t", "path")
                       .Text("stream_id", m.StreamID)
                       .Text("op", m.Op)
                       .Text("token", m.Token)
                       .Finish());
}

std::string encode(const Live& m) {
  return std::move(ObjectWriter()
                       .Text("t", "live")
                       .Text("stream_id", m.StreamID)
                       .Text("token", m.Token)
                       .Finish());
}

std::string readyMediaFrame() {
  return std::move(ObjectWriter().Text("t", "ready").Text("protocol", kKindScreen).Finish());
}

base::Secret readyFrame(std::string_view protocol, const base::Secret& password,
                        std::string_view username) {
  if (protocol == "own") return base::Secret(readyMediaFrame());
  // Room for the worst escape of every byte, so the buffer never moves and leaves a copy behind.
  ObjectWriter w(64 + 6 * (password.Size() + username.size()));
  w.Text("t", "ready").Text("password", password.View());
  if (protocol == "rdp") w.Text("protocol", "rdp").Text("username", username);
  return base::Secret::Take(w.Finish());
}

std::string newInstanceID() {
  std::array<std::uint8_t, 16> bytes{};
  if (const auto ok = sign::SystemRandom(bytes); !ok) {
    std::fprintf(stderr, "fatal: the secure random source failed: %s\n",
                 ok.error().Message().c_str());
    std::abort();
  }
  return base::EncodeBase64URL(bytes);
}

}  // namespace velmora::tunnel
