// Strict JSON decoding: a parsed value tree that keeps what the formats care about (the exact
// JSON type, the raw text of numbers, members in arrival order) and refuses what they forbid.
//
// Every failure carries a `Fault` payload whose `Reason` says which rule broke, so each caller
// can speak its own words ("bad_json", "an answer with a field twice", "field %q twice", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace velmora::json {

using base::Error;
using base::Result;

enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

// The word for a type in messages: "null", "a boolean", "a number", "a string", ...
std::string_view TypeName(Type type);

enum class Reason {
  kSyntax,          // not well-formed JSON, including empty or cut-off input
  kByteOrderMark,   // the text begins with EF BB BF
  kInvalidUtf8,     // a string holds bytes that are not UTF-8
  kLoneSurrogate,   // a \u escape of half a surrogate pair
  kTextAfterValue,  // something but white space follows the value
  kDuplicateKey,    // one object names a key twice (compared after unescaping)
  kTooDeep,         // nesting beyond ParseOptions::max_depth
  kNotObject,       // an object was required
  kUnknownKey,      // a key that no declared field takes
  kMissingKey,      // a required field is absent
  kWrongType,       // a value of another JSON type, or a fraction where an integer belongs
  kOutOfRange,      // an integer that does not fit its field
};

// The payload of every error made here; read it with Describe() or base::As<Fault>().
struct Fault {
  Reason reason = Reason::kSyntax;
  std::size_t offset = 0;  // byte offset in the text where the fault was found (parsing only)
  std::string key;         // the member concerned, when there is one
  bool began = false;      // the top-level value's first token had been read
};

// The fault of an error from this module, or nullptr for any other error.
inline const Fault* FaultOf(const Error& err) { return base::As<Fault>(err); }
// An error with that fault and message; for callers that judge values by the same reasons.
Error FaultError(Fault fault, std::string message);
Error FaultError(Reason reason, std::string message, std::string key = {});
class Value;
// kWrongType: "a string is not a boolean".
Error TypeFault(Type want, const Value& got);

class Value {
 public:
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() = default;  // null
  static Value FromBool(bool b);
  static Value FromInt(std::int64_t n);
  static Value FromUint(std::uint64_t n);
  static Value FromString(std::string text);
  static Value EmptyArray();
  static Value EmptyObject();
  // A number from its JSON text; fails unless the text is one JSON number.
  static Result<Value> FromNumberText(std::string_view text);

  Type GetType() const;
  bool IsNull() const { return GetType() == Type::kNull; }
  bool IsBool() const { return GetType() == Type::kBool; }
  bool IsNumber() const { return GetType() == Type::kNumber; }
  bool IsString() const { return GetType() == Type::kString; }
  bool IsArray() const { return GetType() == Type::kArray; }
  bool IsObject() const { return GetType() == Type::kObject; }

  // Const accessors give the empty value of their kind when the type differs; the mutable
  // Items() and Members() turn the value into an empty container of that kind first.
  bool AsBool() const;
  const std::string& AsString() const;
  // The number as written in the text ("1.0" stays "1.0"); empty when not a number.
  const std::string& NumberText() const;
  const Array& Items() const;
  Array& Items();
  const Object& Members() const;
  Object& Members();

  // A number written as a whole number: optional minus, no fraction, no exponent.
  bool IsIntegerText() const;
  // Exact integer conversions: kWrongType for anything but an integer-form number, kOutOfRange
  // when it does not fit.
  Result<std::int64_t> ToInt64() const;
  Result<std::uint64_t> ToUint64() const;
  Result<std::uint32_t> ToUint32() const;
  // Any number; kWrongType for other types.
  Result<double> ToDouble() const;

  // The last member with exactly this key, or nullptr (also for non-objects).
  const Value* Find(std::string_view key) const;
  // The last member whose key equals this one ignoring ASCII letter case.
  const Value* FindFold(std::string_view key) const;
  // Objects: replaces the last member with this key, or appends one. Arrays: Push appends.
  void Set(std::string key, Value value);
  void Push(Value value);

  friend bool operator==(const Value& a, const Value& b);

 private:
  struct Number {
    std::string text;
    friend bool operator==(const Number&, const Number&) = default;
  };
  std::variant<std::monostate, bool, Number, std::string, Array, Object> data_;
};

struct Value::Member {
  std::string key;
  Value value;
  friend bool operator==(const Member&, const Member&) = default;
};

enum class Duplicates { kRefuse, kLastWins };

struct ParseOptions {
  // kLastWins keeps every member in arrival order; Find() and the field reader take the last.
  Duplicates duplicates = Duplicates::kRefuse;
  // The first token must open an object; anything else fails at once with kNotObject.
  bool require_object = false;
  std::size_t max_depth = 64;
  // Checks on the members of the top-level object, called in document order as each key, and
  // then each value's first token, is read, so a refusal comes before any later fault in the
  // text. A returned error ends the parse and is returned as it is.
  std::function<std::optional<Error>(std::string_view key)> on_key = nullptr;
  std::function<std::optional<Error>(std::string_view key, Type type)> on_value = nullptr;
};

// Exactly one JSON value, white space around it allowed. A byte order mark, invalid UTF-8 and
// escaped lone surrogates are refused.
Result<Value> Parse(std::string_view text, const ParseOptions& options = {});

struct First {
  Value value;
  std::size_t end = 0;  // offset just past the value; the rest of the text was not read
};
// The first JSON value of the text; whatever follows it is not read.
Result<First> ParseFirst(std::string_view text, const ParseOptions& options = {});

// Key comparison ignoring ASCII letter case (how the settings files match their keys).
bool EqualFold(std::string_view a, std::string_view b);

// True when the text holds only JSON white space (space, tab, line feed, carriage return).
bool IsWhitespace(std::string_view text);

}  // namespace velmora::json
