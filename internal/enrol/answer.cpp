#include "internal/enrol/answer.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/enrol/errors.h"
#include "internal/enrol/text.h"

namespace velmora::enrol {
namespace {

constexpr std::string_view kUnexpected = "an answer with unexpected content";

// Sets one bound field from its JSON value; false for a value of another type.
struct Assign {
  const json::Value& value;

  bool operator()(std::optional<std::string>* out) const {
    if (!value.IsString()) return false;
    *out = value.AsString();
    return true;
  }
  bool operator()(std::optional<std::int64_t>* out) const {
    const auto n = value.ToInt64();
    if (!n) return false;
    *out = *n;
    return true;
  }
  bool operator()(std::optional<bool>* out) const {
    if (!value.IsBool()) return false;
    *out = value.AsBool();
    return true;
  }
  bool operator()(std::optional<std::vector<std::int64_t>>* out) const {
    if (!value.IsArray()) return false;
    std::vector<std::int64_t> numbers;
    for (const json::Value& item : value.Items()) {
      const auto n = item.ToInt64();
      if (!n) return false;
      numbers.push_back(*n);
    }
    *out = std::move(numbers);
    return true;
  }
};

bool EqualFold(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

constexpr std::string_view kBlank = " \t";

bool TokenChar(char c) {
  return c > 0x20 && c < 0x7f &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

void SkipBlanks(std::string_view& s) {
  s.remove_prefix(std::min(s.find_first_not_of(kBlank), s.size()));
}

// Takes a run of token characters from the front of s.
std::string_view TakeToken(std::string_view& s) {
  const std::size_t n = std::min(
      static_cast<std::size_t>(std::ranges::find_if_not(s, TokenChar) - s.begin()), s.size());
  const std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// Takes a quoted string (with backslash escapes) from the front of s; false when it is unclosed.
bool TakeQuoted(std::string_view& s) {
  for (std::size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      s.remove_prefix(i + 1);
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsJSONContentType(std::string_view content_type) {
  std::string_view s = content_type;
  SkipBlanks(s);
  const std::string_view type = TakeToken(s);
  if (type.empty() || s.empty() || s.front() != '/') return false;
  s.remove_prefix(1);
  const std::string_view subtype = TakeToken(s);
  if (subtype.empty()) return false;
  std::vector<std::string> names;
  for (;;) {
    SkipBlanks(s);
    if (s.empty()) break;
    if (s.front() != ';') return false;
    s.remove_prefix(1);
    SkipBlanks(s);
    if (s.empty()) break;  // a trailing semicolon
    std::string name(TakeToken(s));
    SkipBlanks(s);
    if (name.empty() || s.empty() || s.front() != '=') return false;
    s.remove_prefix(1);
    SkipBlanks(s);
    if (!s.empty() && s.front() == '"') {
      if (!TakeQuoted(s)) return false;
    } else if (TakeToken(s).empty()) {
      return false;
    }
    const auto same = [&](const std::string& seen) { return EqualFold(seen, name); };
    if (std::ranges::any_of(names, same)) return false;  // a parameter twice
    names.push_back(std::move(name));
  }
  return EqualFold(type, "application") && EqualFold(subtype, "json");
}

AnswerForm& AnswerForm::Text(std::string_view key, std::optional<std::string>& out) {
  fields_.push_back({key, &out});
  return *this;
}
AnswerForm& AnswerForm::Int(std::string_view key, std::optional<std::int64_t>& out) {
  fields_.push_back({key, &out});
  return *this;
}
AnswerForm& AnswerForm::Bool(std::string_view key, std::optional<bool>& out) {
  fields_.push_back({key, &out});
  return *this;
}
AnswerForm& AnswerForm::IntList(std::string_view key,
                                std::optional<std::vector<std::int64_t>>& out) {
  fields_.push_back({key, &out});
  return *this;
}

bool AnswerForm::Known(std::string_view key) const {
  return std::ranges::any_of(fields_, [&](const Field& f) { return f.key == key; });
}

base::Result<void> AnswerForm::DecodeStrict(std::string_view body) const {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::kRefuse;
  options.require_object = true;
  options.on_key = [this](std::string_view key) -> std::optional<base::Error> {
    if (Known(key)) return std::nullopt;
    return ProtocolError::New(std::string(kUnexpected));
  };
  auto parsed = json::Parse(body, options);
  if (!parsed) {
    if (base::As<ProtocolError>(parsed.error())) return base::Fail(parsed.error());
    const json::Fault* fault = json::FaultOf(parsed.error());
    if (fault && fault->reason == json::Reason::kDuplicateKey) {
      return base::Fail(ProtocolError::New("an answer with a field twice"));
    }
    if (fault && fault->reason == json::Reason::kTextAfterValue) {
      return base::Fail(ProtocolError::New("an answer with text after the object"));
    }
    return base::Fail(ProtocolError::New(std::string(kUnexpected)));
  }
  for (const Field& field : fields_) {
    const json::Value* value = parsed->Find(field.key);
    if (value == nullptr || value->IsNull()) continue;
    if (!std::visit(Assign{*value}, field.out)) {
      return base::Fail(ProtocolError::New(std::string(kUnexpected)));
    }
  }
  return {};
}

bool AnswerForm::DecodeLenient(std::string_view body) const {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  options.require_object = true;
  const auto parsed = json::Parse(body, options);
  if (!parsed) return false;
  for (const Field& field : fields_) {
    // The last member whose key matches wins, as with any repeated key.
    const json::Value* value = nullptr;
    for (const auto& member : parsed->Members()) {
      if (EqualFold(member.key, field.key)) value = &member.value;
    }
    if (value == nullptr || value->IsNull()) continue;
    if (!std::visit(Assign{*value}, field.out)) return false;
  }
  return true;
}

base::Result<void> errorBody::Decode(std::string_view body) {
  return AnswerForm()
      .Text("error", error)
      .Text("state", state)
      .Int("retry_in", retry_in)
      .IntList("protocols", protocols)
      .DecodeStrict(body);
}

base::Error errorFrom(int status, std::string_view body) {
  errorBody e;
  if (auto decoded = e.Decode(body); !decoded) return decoded.error();
  const std::string word = e.error.value_or("");
  if (status == 400 && word == "malformed_code") return ErrMalformedCode;
  if (status == 400 && word == "malformed") {
    return ProtocolError::New("the server says our request is malformed");
  }
  if (status == 401 && word == "unauthorized") return ErrSignatureRefused;
  if (status == 404 && word == "invalid_code") return ErrInvalidCode;
  if (status == 404 && word == "not_found") return ErrUnknownEnrolment;
  if (status == 409 && word == "wrong_state") {
    if (e.state && IsState(*e.state)) return StateError::New(*e.state);
    return ProtocolError::New("an unknown enrolment state");
  }
  if (status == 429 && word == "rate_limited") {
    if (e.retry_in && *e.retry_in >= 1 && *e.retry_in <= 3600) {
      return RateLimitedError::New(static_cast<int>(*e.retry_in));
    }
    return ProtocolError::New("a rate limit without a sensible wait");
  }
  return ProtocolError::New(fmt::format("an unexpected answer (HTTP {})", status));
}

}  // namespace velmora::enrol
