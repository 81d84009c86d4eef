#include "internal/base/json.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "internal/base/json_quote.h"

namespace velmora::json {
namespace {

const std::string kEmptyString;
const Value::Array kEmptyArray;
const Value::Object kEmptyObject;

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Length of the JSON number at the start of text (RFC 8259 grammar), or 0 when there is none.
std::size_t NumberLength(std::string_view text) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i > start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i >= text.size()) return 0;
  if (text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// Walks the text for nlohmann's lexer and remembers how far it has read, so the raw text of
// numbers and the end of the first value can be found (its SAX interface gives neither).
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* p, const char** mark) : p_(p), mark_(mark) {}
  reference operator*() const { return *p_; }
  TrackingIterator& operator++() {
    *mark_ = ++p_;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++*this;
    return old;
  }
  friend bool operator==(const TrackingIterator& a, const TrackingIterator& b) {
    return a.p_ == b.p_;
  }

 private:
  const char* p_;
  const char** mark_;
};

class Builder {
 public:
  Builder(std::string_view text, const char* const* mark, const ParseOptions& options)
      : text_(text), mark_(mark), options_(options) {}

  // The nlohmann SAX interface.
  bool null() { return Complete(Value()); }
  bool boolean(bool b) { return Complete(Value::FromBool(b)); }
  bool number_integer(std::int64_t) { return CompleteNumber(); }
  bool number_unsigned(std::uint64_t) { return CompleteNumber(); }
  bool number_float(double, const std::string&) { return CompleteNumber(); }
  bool string(std::string& s) { return Complete(Value::FromString(std::move(s))); }
  bool binary(nlohmann::json::binary_t&) { return Fail(Reason::kSyntax, "binary data in JSON"); }
  bool start_object(std::size_t) { return Open(Value::EmptyObject()); }
  bool start_array(std::size_t) { return Open(Value::EmptyArray()); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    Frame& top = stack_.back();
    if (options_.duplicates == Duplicates::kRefuse && !top.keys.insert(k).second) {
      return Fail(Reason::kDuplicateKey, fmt::format("the key {} appears twice", Quote(k)), k);
    }
    if (stack_.size() == 1 && options_.on_key) {
      if (auto err = options_.on_key(k)) return Stop(std::move(*err));
    }
    top.key = std::move(k);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) {
    offset_hint_ = position > 0 ? position - 1 : 0;
    if (done_) {
      std::size_t at = done_end_;
      while (at < text_.size() && IsWhitespace(text_.substr(at, 1))) ++at;
      offset_hint_ = at;
      return Fail(Reason::kTextAfterValue, fmt::format("text after the JSON value at byte {}", at));
    }
    const std::string_view what = ex.what();
    if (what.find("ill-formed UTF-8") != std::string_view::npos) {
      return Fail(Reason::kInvalidUtf8, fmt::format("invalid UTF-8 at byte {}", offset_hint_));
    }
    if (what.find("surrogate") != std::string_view::npos) {
      return Fail(Reason::kLoneSurrogate,
                  fmt::format("an escaped lone surrogate at byte {}", offset_hint_));
    }
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." -> from "parse".
    std::string_view message = what;
    if (const std::size_t at = message.find("] "); at != std::string_view::npos) {
      message.remove_prefix(at + 2);
    }
    return Fail(Reason::kSyntax, std::string(message));
  }

  Result<First> Finish(bool ok) {
    if (error_) return base::Fail(std::move(*error_));
    if (!ok || !done_) return base::Fail(FaultError(Reason::kSyntax, "invalid JSON"));
    return First{std::move(root_), done_end_};
  }

 private:
  struct Frame {
    Value value;
    std::string key;
    std::unordered_set<std::string> keys;
  };

  std::size_t Consumed(std::size_t fallback) const {
    return *mark_ != nullptr ? static_cast<std::size_t>(*mark_ - text_.data()) : fallback;
  }

  // Before each value: the top-level rules and the member hooks.
  bool Begin(Type type) {
    if (stack_.empty()) {
      began_ = true;
      if (options_.require_object && type != Type::kObject) {
        return Fail(Reason::kNotObject, "not a JSON object");
      }
    } else if (stack_.size() == 1 && stack_.back().value.IsObject() && options_.on_value) {
      if (auto err = options_.on_value(stack_.back().key, type)) return Stop(std::move(*err));
    }
    return true;
  }

  bool Open(Value container) {
    if (!Begin(container.GetType())) return false;
    if (stack_.size() >= options_.max_depth) {
      return Fail(Reason::kTooDeep,
                  fmt::format("JSON nested deeper than {} levels", options_.max_depth));
    }
    stack_.push_back(Frame{.value = std::move(container), .key = {}, .keys = {}});
    return true;
  }

  bool Close() {
    Value done = std::move(stack_.back().value);
    stack_.pop_back();
    return Add(std::move(done), Consumed(0));
  }

  bool Complete(Value value) {
    if (!Begin(value.GetType())) return false;
    return Add(std::move(value), Consumed(0));
  }

  // The lexer has read the number and at most one character after it (a number ends with a
  // digit and is never followed by one, so that character tells itself apart).
  bool CompleteNumber() {
    std::size_t end = Consumed(0);
    if (end > 0 && !IsDigit(text_[end - 1])) --end;
    std::size_t start = end;
    while (start > 0 && std::strchr("0123456789+-.eE", text_[start - 1]) != nullptr) --start;
    auto number = Value::FromNumberText(text_.substr(start, end - start));
    if (!number) return Fail(Reason::kSyntax, "invalid number");
    if (!Begin(Type::kNumber)) return false;
    return Add(std::move(*number), end);
  }

  bool Add(Value value, std::size_t end) {
    if (stack_.empty()) {
      root_ = std::move(value);
      done_ = true;
      done_end_ = end;
      return true;
    }
    Frame& top = stack_.back();
    if (top.value.IsArray()) {
      top.value.Items().push_back(std::move(value));
    } else {
      top.value.Members().push_back({std::move(top.key), std::move(value)});
    }
    return true;
  }

  bool Fail(Reason reason, std::string message, std::string key = {}) {
    const std::size_t offset = reason == Reason::kSyntax || reason == Reason::kInvalidUtf8 ||
                                       reason == Reason::kLoneSurrogate ||
                                       reason == Reason::kTextAfterValue
                                   ? offset_hint_
                                   : Consumed(0);
    return Stop(
        FaultError({.reason = reason, .offset = offset, .key = std::move(key), .began = began_},
                   std::move(message)));
  }

  bool Stop(Error err) {
    error_ = std::move(err);
    return false;
  }

  std::string_view text_;
  const char* const* mark_;
  const ParseOptions& options_;
  std::vector<Frame> stack_;
  Value root_;
  bool began_ = false;
  bool done_ = false;
  std::size_t done_end_ = 0;
  std::size_t offset_hint_ = 0;
  std::optional<Error> error_;
};

Result<First> Run(std::string_view text, const ParseOptions& options, bool strict) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    return base::Fail(
        FaultError(Reason::kByteOrderMark, "JSON text begins with a byte order mark"));
  }
  const char* mark = text.data();
  Builder builder(text, &mark, options);
  const bool ok = nlohmann::json::sax_parse(TrackingIterator(text.data(), &mark),
                                            TrackingIterator(text.data() + text.size(), &mark),
                                            &builder, nlohmann::json::input_format_t::json, strict,
                                            /*ignore_comments=*/false);
  return builder.Finish(ok);
}

}  // namespace

std::string_view TypeName(Type type) {
  switch (type) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "a boolean";
    case Type::kNumber:
      return "a number";
    case Type::kString:
      return "a string";
    case Type::kArray:
      return "an array";
    case Type::kObject:
      return "an object";
  }
  return "a value";
}

Error FaultError(Fault fault, std::string message) {
  return Error::WithPayload(std::move(message), std::move(fault));
}

Error FaultError(Reason reason, std::string message, std::string key) {
  return FaultError(Fault{reason, 0, std::move(key), false}, std::move(message));
}

Error TypeFault(Type want, const Value& got) {
  return FaultError(Reason::kWrongType,
                    fmt::format("{} is not {}", TypeName(got.GetType()), TypeName(want)));
}

Value Value::FromBool(bool b) {
  Value v;
  v.data_ = b;
  return v;
}

Value Value::FromInt(std::int64_t n) {
  Value v;
  v.data_ = Number{fmt::format("{}", n)};
  return v;
}

Value Value::FromUint(std::uint64_t n) {
  Value v;
  v.data_ = Number{fmt::format("{}", n)};
  return v;
}

Value Value::FromString(std::string text) {
  Value v;
  v.data_ = std::move(text);
  return v;
}

Value Value::EmptyArray() {
  Value v;
  v.data_ = Array{};
  return v;
}

Value Value::EmptyObject() {
  Value v;
  v.data_ = Object{};
  return v;
}

Result<Value> Value::FromNumberText(std::string_view text) {
  if (text.empty() || NumberLength(text) != text.size()) {
    return base::Fail(
        FaultError(Reason::kSyntax, fmt::format("{} is not a JSON number", Quote(text))));
  }
  Value v;
  v.data_ = Number{std::string(text)};
  return v;
}

Type Value::GetType() const {
  switch (data_.index()) {
    case 1:
      return Type::kBool;
    case 2:
      return Type::kNumber;
    case 3:
      return Type::kString;
    case 4:
      return Type::kArray;
    case 5:
      return Type::kObject;
    default:
      return Type::kNull;
  }
}

bool Value::AsBool() const {
  const bool* b = std::get_if<bool>(&data_);
  return b != nullptr && *b;
}

const std::string& Value::AsString() const {
  const std::string* s = std::get_if<std::string>(&data_);
  return s != nullptr ? *s : kEmptyString;
}

const std::string& Value::NumberText() const {
  const Number* n = std::get_if<Number>(&data_);
  return n != nullptr ? n->text : kEmptyString;
}

const Value::Array& Value::Items() const {
  const Array* a = std::get_if<Array>(&data_);
  return a != nullptr ? *a : kEmptyArray;
}

Value::Array& Value::Items() {
  if (!IsArray()) data_ = Array{};
  return std::get<Array>(data_);
}

const Value::Object& Value::Members() const {
  const Object* o = std::get_if<Object>(&data_);
  return o != nullptr ? *o : kEmptyObject;
}

Value::Object& Value::Members() {
  if (!IsObject()) data_ = Object{};
  return std::get<Object>(data_);
}

bool Value::IsIntegerText() const {
  if (!IsNumber()) return false;
  return NumberText().find_first_of(".eE") == std::string::npos;
}

namespace {

Error OutOfRange(std::string_view text) {
  return FaultError(Reason::kOutOfRange, fmt::format("the number {} is out of range", text));
}

// The integer written as v, if it fits T. from_chars takes no minus sign for unsigned types, so
// "-0" and "-1" are out of range there.
template <typename T>
Result<T> ToInteger(const Value& v) {
  if (!v.IsIntegerText()) {
    if (v.IsNumber()) {
      return base::Fail(FaultError(Reason::kWrongType,
                                   fmt::format("the number {} is not an integer", v.NumberText())));
    }
    return base::Fail(
        FaultError(Reason::kWrongType, fmt::format("{} is not an integer", TypeName(v.GetType()))));
  }
  const std::string& t = v.NumberText();
  T n = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
  if (ec != std::errc() || end != t.data() + t.size()) return base::Fail(OutOfRange(t));
  return n;
}

}  // namespace

Result<std::int64_t> Value::ToInt64() const { return ToInteger<std::int64_t>(*this); }
Result<std::uint64_t> Value::ToUint64() const { return ToInteger<std::uint64_t>(*this); }
Result<std::uint32_t> Value::ToUint32() const { return ToInteger<std::uint32_t>(*this); }

Result<double> Value::ToDouble() const {
  if (!IsNumber()) return base::Fail(TypeFault(Type::kNumber, *this));
  const std::string& t = NumberText();
  double d = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
  if (ec != std::errc() || end != t.data() + t.size()) return base::Fail(OutOfRange(t));
  return d;
}

const Value* Value::Find(std::string_view key) const {
  const Object& members = Members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

const Value* Value::FindFold(std::string_view key) const {
  const Object& members = Members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (EqualFold(it->key, key)) return &it->value;
  }
  return nullptr;
}

void Value::Set(std::string key, Value value) {
  Object& members = Members();
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->key == key) {
      it->value = std::move(value);
      return;
    }
  }
  members.push_back({std::move(key), std::move(value)});
}

void Value::Push(Value value) { Items().push_back(std::move(value)); }

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  auto first = Run(text, options, /*strict=*/true);
  if (!first) return base::Fail(first.error());
  // The library takes a NUL byte for the end of the input; the text goes on past it.
  const std::size_t at = text.find_first_not_of(" \t\n\r", first->end);
  if (at != std::string_view::npos) {
    return base::Fail(
        FaultError(Fault{.reason = Reason::kTextAfterValue, .offset = at, .key = {}, .began = true},
                   fmt::format("text after the JSON value at byte {}", at)));
  }
  return std::move(first->value);
}

Result<First> ParseFirst(std::string_view text, const ParseOptions& options) {
  return Run(text, options, /*strict=*/false);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool IsWhitespace(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace velmora::json
