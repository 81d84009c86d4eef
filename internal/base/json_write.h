// The JSON writer: members in the order the caller gives (or sorted), compact or indented by
// two spaces, strings through AppendQuoted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/json_quote.h"

namespace velmora::json {

struct WriteOptions {
  // Two spaces per level, one member per line, ": " after keys; empty containers stay {} and [].
  bool indent = false;
  Escape escape = Escape::kHtmlSafe;
  // For Write(Value): object members in ascending byte order of their keys; of repeated keys
  // the last is kept.
  bool sort_keys = false;
};

// Builds one JSON value. Misuse (a member without a key, a key outside an object, unclosed
// containers, a second top-level value, a fraction that is not finite) is reported by Finish.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& Null();
  Writer& Bool(bool b);
  Writer& Int(std::int64_t n);
  Writer& Uint(std::uint64_t n);
  Writer& Double(double d);
  Writer& String(std::string_view text);
  // A number kept as its JSON text (a parsed value's NumberText); refused unless valid.
  Writer& NumberText(std::string_view text);
  // A whole value, objects sorted when the options say so.
  Writer& Write(const Value& value);

  // The text, without a trailing newline.
  Result<std::string> Finish();

 private:
  struct Level {
    bool object = false;
    std::size_t count = 0;
    bool has_key = false;
  };
  void BeforeValue();
  void Newline(std::size_t depth);
  void Misuse(std::string_view what);

  WriteOptions options_;
  std::string out_;
  std::vector<Level> stack_;
  bool top_written_ = false;
  std::optional<Error> error_;
};

// Encodes a value in one call.
Result<std::string> Encode(const Value& value, const WriteOptions& options = {});

}  // namespace velmora::json
