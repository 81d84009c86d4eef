#include "internal/errreport/event.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>

#include "internal/base/encoding.h"
#include "internal/base/json_write.h"

namespace velmora::errreport {
namespace {

// The protocol's platform word for a natively compiled program.
constexpr std::string_view kPlatform = "native";
constexpr std::string_view kLogger = "velmora-connect";

void WriteObject(json::Writer& out, const Pairs& pairs) {
  out.BeginObject();
  for (const auto& [key, value] : pairs) out.Key(key).String(value);
  out.EndObject();
}

}  // namespace

std::string FormatTimestamp(std::chrono::system_clock::time_point time) {
  using std::chrono::duration_cast;
  using std::chrono::microseconds;
  const std::int64_t micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  const std::uint64_t magnitude =
      micros < 0 ? 0 - static_cast<std::uint64_t>(micros) : static_cast<std::uint64_t>(micros);
  const std::uint64_t seconds = magnitude / 1'000'000;
  const std::uint64_t fraction = magnitude % 1'000'000;
  std::string out = fmt::format("{}{}", micros < 0 ? "-" : "", seconds);
  if (fraction != 0) {
    std::string digits = fmt::format("{:06}", fraction);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  return out;
}

base::Result<std::string> EncodeEvent(const Event& event) {
  json::Writer out;
  out.BeginObject();
  out.Key("event_id").String(event.event_id);
  out.Key("timestamp").NumberText(FormatTimestamp(event.timestamp));
  out.Key("platform").String(kPlatform);
  out.Key("level").String("error");
  out.Key("logger").String(kLogger);
  out.Key("environment").String(event.environment);
  out.Key("release").String(event.release);
  out.Key("exception").BeginObject().Key("values").BeginArray().BeginObject();
  out.Key("type").String(event.type).Key("value").String(event.value);
  out.EndObject().EndArray().EndObject();
  out.Key("tags");
  WriteObject(out, event.tags);
  if (!event.extra.empty()) {
    out.Key("extra");
    WriteObject(out, event.extra);
  }
  out.EndObject();
  return out.Finish();
}

base::Result<std::string> NewID() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    return base::Fail(base::Error("random source failed"));
  }
  return base::EncodeHex(bytes);
}

}  // namespace velmora::errreport
