// The message table of screen/1 and the checks of a JSON payload against a row. Used by the
// Decoder and Encode; visible for their tests and fuzz targets.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/screenproto/frame.h"

namespace velmora::screenproto {

enum class FieldKind {
  kInteger,
  kBoolean,
  kEnumeration,
  kText,
  kSignalData,
  kId,
  kSessionToken,
  kOptionalSessionToken,
  kCodecList,
};

struct field {
  std::string_view name;
  FieldKind kind = FieldKind::kText;
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  std::vector<std::string_view> words;  // of an enumeration
  // The field exists only while this holds for the whole object; none means always.
  bool (*cond)(const json::Value& object) = nullptr;
};

struct msgSpec {
  std::string_view name;
  std::uint8_t code = 0;
  Kind kind = Kind::kSession;  // kSession or kHelper
  std::vector<Sender> froms;
  std::vector<field> fields;
  bool binary = false;
  bool hello = false;
  bool ended = false;

  bool sentBy(Sender sender) const;
};

// The codec names, in this order.
inline constexpr std::string_view kCodecNames[] = {"avc1.42E01F", "avc1.640028", "vp8"};

// Every row, in table order.
std::span<const msgSpec> messageTable();
// The row of a code in the kind's table (kDirect reads kSession), or nullptr.
const msgSpec* rowByCode(Kind kind, std::uint8_t code);
// The row with that name that the sender may send, or nullptr.
const msgSpec* rowByName(Kind kind, Sender sender, std::string_view name);

// One JSON object, strictly: UTF-8, no byte order mark, exactly one value, no escaped lone
// surrogate ("bad_json"), no key twice after unescaping ("duplicate_field").
base::Result<json::Value> parseObject(std::span<const std::uint8_t> payload);
// The members against the row: "unknown_field", "missing_field", "wrong_type", "value".
base::Result<void> check(const msgSpec& row, const json::Value& object);
// The field kind's rule for a value already of the kind's JSON type.
bool valueOK(const field& spec, const json::Value& value);
// An ICE candidate line whose connection address is a ".local" name or a private or
// link-local IP address.
bool candidateOK(std::string_view line);

}  // namespace velmora::screenproto
