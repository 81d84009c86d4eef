// Decoding an object into declared fields, so a message or a file reads in a few lines:
//
//   Config c;
//   json::Fields fields({.match = json::KeyMatch::kFoldCase});
//   fields.Add("server", &c.server).Add("paused", &c.paused).Add("since", &since);
//   if (auto ok = fields.Decode(value); !ok) ...
//
// Members are taken in document order, so of repeated keys the last counts (refuse repeats at
// Parse). On failure the bound variables may hold part of the object: decode into a fresh record.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace velmora::json {

enum class KeyMatch { kExact, kFoldCase };  // kFoldCase ignores ASCII letter case
enum class UnknownKeys { kRefuse, kIgnore };

struct FieldsOptions {
  KeyMatch match = KeyMatch::kExact;
  UnknownKeys unknown = UnknownKeys::kRefuse;
  // A member whose value is null counts as absent (and clears what an earlier repeat set).
  bool null_is_absent = true;
};

enum class Need { kOptional, kRequired };

class Fields {
 public:
  explicit Fields(FieldsOptions options = {}) : options_(options) {}

  // Binds a key. T is one of std::string, bool, std::int64_t, std::uint64_t, std::uint32_t,
  // double, std::vector<std::int64_t>, Value, or std::optional of one of them, which also says
  // whether the member was present. Integers must be written as integers and fit.
  template <typename T>
  Fields& Add(std::string_view key, T* out, Need need = Need::kOptional) {
    fields_.push_back(Field{
        .key = std::string(key),
        .need = need,
        .set = [out](const Value& v) -> Result<void> { return Assign(v, out); },
        .clear = [out] { *out = T{}; },
    });
    return *this;
  }

  // kNotObject, kUnknownKey, kWrongType, kOutOfRange or kMissingKey, the fault naming the key.
  Result<void> Decode(const Value& object) const;

 private:
  struct Field {
    std::string key;
    Need need;
    std::function<Result<void>(const Value&)> set;
    std::function<void()> clear;
  };

  template <typename T>
  static Result<void> Assign(const Value& v, std::optional<T>* out) {
    T inner{};
    if (auto ok = Assign(v, &inner); !ok) return ok;
    *out = std::move(inner);
    return {};
  }
  static Result<void> Assign(const Value& v, std::string* out);
  static Result<void> Assign(const Value& v, bool* out);
  static Result<void> Assign(const Value& v, std::int64_t* out);
  static Result<void> Assign(const Value& v, std::uint64_t* out);
  static Result<void> Assign(const Value& v, std::uint32_t* out);
  static Result<void> Assign(const Value& v, double* out);
  static Result<void> Assign(const Value& v, std::vector<std::int64_t>* out);
  static Result<void> Assign(const Value& v, Value* out);

  const Field* Match(std::string_view key) const;

  FieldsOptions options_;
  std::vector<Field> fields_;
};

}  // namespace velmora::json
