#include "internal/base/json_write.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

namespace velmora::json {

Writer::Writer(WriteOptions options) : options_(options) {}

void Writer::Misuse(std::string_view what) {
  if (!error_) error_ = Error(fmt::format("JSON writer: {}", what));
}

void Writer::Newline(std::size_t depth) {
  if (!options_.indent) return;
  out_ += '\n';
  out_.append(2 * depth, ' ');
}

void Writer::BeforeValue() {
  if (stack_.empty()) {
    if (top_written_) Misuse("a second top-level value");
    top_written_ = true;
    return;
  }
  Level& level = stack_.back();
  if (level.object) {
    if (!level.has_key) Misuse("a member without a key");
    level.has_key = false;
  } else {
    if (level.count > 0) out_ += ',';
    Newline(stack_.size());
  }
  ++level.count;
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  stack_.push_back({.object = true});
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({.object = false});
  return *this;
}

Writer& Writer::EndObject() {
  if (stack_.empty() || !stack_.back().object) {
    Misuse("an object closed that is not open");
    return *this;
  }
  if (stack_.back().has_key) Misuse("a key without a value");
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) Newline(stack_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::EndArray() {
  if (stack_.empty() || stack_.back().object) {
    Misuse("an array closed that is not open");
    return *this;
  }
  const bool empty = stack_.back().count == 0;
  stack_.pop_back();
  if (!empty) Newline(stack_.size());
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  if (stack_.empty() || !stack_.back().object || stack_.back().has_key) {
    Misuse("a key outside an object, or two keys in a row");
    return *this;
  }
  Level& level = stack_.back();
  if (level.count > 0) out_ += ',';
  Newline(stack_.size());
  AppendQuoted(out_, key, options_.escape);
  out_ += options_.indent ? ": " : ":";
  level.has_key = true;
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Bool(bool b) {
  BeforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::Int(std::int64_t n) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::Uint(std::uint64_t n) {
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", n);
  return *this;
}

Writer& Writer::Double(double d) {
  if (!std::isfinite(d)) {
    Misuse("a number that is not finite");
    return *this;
  }
  BeforeValue();
  fmt::format_to(std::back_inserter(out_), "{}", d);
  return *this;
}

Writer& Writer::String(std::string_view text) {
  BeforeValue();
  AppendQuoted(out_, text, options_.escape);
  return *this;
}

Writer& Writer::NumberText(std::string_view text) {
  if (!Value::FromNumberText(text)) {
    Misuse("a number text that is not a JSON number");
    return *this;
  }
  BeforeValue();
  out_ += text;
  return *this;
}

Writer& Writer::Write(const Value& value) {
  switch (value.GetType()) {
    case Type::kNull:
      return Null();
    case Type::kBool:
      return Bool(value.AsBool());
    case Type::kNumber:
      return NumberText(value.NumberText());
    case Type::kString:
      return String(value.AsString());
    case Type::kArray:
      BeginArray();
      for (const Value& item : value.Items()) Write(item);
      return EndArray();
    case Type::kObject: {
      std::vector<const Value::Member*> members;
      members.reserve(value.Members().size());
      for (const Value::Member& m : value.Members()) members.push_back(&m);
      if (options_.sort_keys) {
        std::stable_sort(members.begin(), members.end(),
                         [](const auto* a, const auto* b) { return a->key < b->key; });
        // Of a run of equal keys the last one (in arrival order) wins.
        std::vector<const Value::Member*> kept;
        for (std::size_t i = 0; i < members.size(); ++i) {
          if (i + 1 < members.size() && members[i + 1]->key == members[i]->key) continue;
          kept.push_back(members[i]);
        }
        members = std::move(kept);
      }
      BeginObject();
      for (const Value::Member* m : members) {
        Key(m->key);
        Write(m->value);
      }
      return EndObject();
    }
  }
  return *this;
}

Result<std::string> Writer::Finish() {
  if (!error_ && !stack_.empty()) Misuse("a container left open");
  if (!error_ && !top_written_) Misuse("no value");
  if (error_) return base::Fail(*error_);
  return std::move(out_);
}

Result<std::string> Encode(const Value& value, const WriteOptions& options) {
  Writer writer(options);
  writer.Write(value);
  return writer.Finish();
}

}  // namespace velmora::json
