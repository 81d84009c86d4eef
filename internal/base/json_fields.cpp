#include "internal/base/json_fields.h"

#include <fmt/format.h>

#include <utility>

#include "internal/base/json_quote.h"

namespace velmora::json {
namespace {

// The same fault, now naming the member: "\"paused\": a string is not a boolean".
Error AtKey(const Error& err, std::string_view key) {
  const Fault* fault = FaultOf(err);
  return FaultError(fault != nullptr ? fault->reason : Reason::kWrongType,
                    fmt::format("{}: {}", Quote(key), err.Message()), std::string(key));
}

template <typename T>
Result<void> Store(Result<T> r, T* out) {
  if (!r) return base::Fail(r.error());
  *out = *r;
  return {};
}

}  // namespace

Result<void> Fields::Assign(const Value& v, std::string* out) {
  if (!v.IsString()) return base::Fail(TypeFault(Type::kString, v));
  *out = v.AsString();
  return {};
}

Result<void> Fields::Assign(const Value& v, bool* out) {
  if (!v.IsBool()) return base::Fail(TypeFault(Type::kBool, v));
  *out = v.AsBool();
  return {};
}

Result<void> Fields::Assign(const Value& v, std::int64_t* out) { return Store(v.ToInt64(), out); }
Result<void> Fields::Assign(const Value& v, std::uint64_t* out) { return Store(v.ToUint64(), out); }
Result<void> Fields::Assign(const Value& v, std::uint32_t* out) { return Store(v.ToUint32(), out); }
Result<void> Fields::Assign(const Value& v, double* out) { return Store(v.ToDouble(), out); }

Result<void> Fields::Assign(const Value& v, std::vector<std::int64_t>* out) {
  if (!v.IsArray()) return base::Fail(TypeFault(Type::kArray, v));
  std::vector<std::int64_t> items;
  items.reserve(v.Items().size());
  for (const Value& item : v.Items()) {
    auto n = item.ToInt64();
    if (!n) return base::Fail(n.error());
    items.push_back(*n);
  }
  *out = std::move(items);
  return {};
}

Result<void> Fields::Assign(const Value& v, Value* out) {
  *out = v;
  return {};
}

const Fields::Field* Fields::Match(std::string_view key) const {
  for (const Field& f : fields_) {
    if (options_.match == KeyMatch::kExact ? f.key == key : EqualFold(f.key, key)) return &f;
  }
  return nullptr;
}

Result<void> Fields::Decode(const Value& object) const {
  if (!object.IsObject()) {
    return base::Fail(FaultError(Reason::kNotObject,
                                 fmt::format("{} is not an object", TypeName(object.GetType()))));
  }
  std::vector<bool> present(fields_.size(), false);
  for (const Value::Member& m : object.Members()) {
    const Field* field = Match(m.key);
    if (field == nullptr) {
      if (options_.unknown == UnknownKeys::kIgnore) continue;
      return base::Fail(
          FaultError(Reason::kUnknownKey, fmt::format("unknown key {}", Quote(m.key)), m.key));
    }
    const std::size_t index = static_cast<std::size_t>(field - fields_.data());
    if (m.value.IsNull() && options_.null_is_absent) {
      field->clear();
      present[index] = false;
      continue;
    }
    if (auto ok = field->set(m.value); !ok) return base::Fail(AtKey(ok.error(), m.key));
    present[index] = true;
  }
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i].need == Need::kRequired && !present[i]) {
      return base::Fail(FaultError(Reason::kMissingKey,
                                   fmt::format("missing key {}", Quote(fields_[i].key)),
                                   fields_[i].key));
    }
  }
  return {};
}

}  // namespace velmora::json
