#include "internal/store/config.h"

#include <re2/re2.h>

#include "internal/base/json.h"
#include "internal/base/json_fields.h"
#include "internal/base/json_write.h"
#include "internal/sign/ids.h"
#include "internal/store/address.h"
#include "internal/store/causes.h"

namespace velmora::store {
namespace {

using base::Error;
using base::Fail;

constexpr std::string_view kConfigName = "config.json";
constexpr std::string_view kStateName = "state.json";

// Both files match keys without regard to case, refuse unknown keys and take the last repeat.
json::ParseOptions LenientRepeats() { return {.duplicates = json::Duplicates::kLastWins}; }
json::FieldsOptions FoldedFields() {
  return {.match = json::KeyMatch::kFoldCase, .unknown = json::UnknownKeys::kRefuse};
}

std::string Finish(json::Writer& writer) {
  // The writer fails only on misuse, which the fixed shapes below cannot do.
  auto text = writer.Finish();
  return text ? *text + "\n" : std::string();
}

std::span<const std::uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A required address setting that the file must hold in its own written form.
base::Result<std::string> InWrittenForm(std::string_view key,
                                        const std::optional<std::string>& value,
                                        base::Result<std::string> (*normalize)(std::string_view)) {
  if (!value) return Fail("{} has no \"{}\" setting", kConfigName, key);
  auto normal = normalize(*value);
  if (!normal) return Fail("the {} in {} is refused: {}", key, kConfigName, normal.error());
  if (*normal != *value) {
    return Fail("the {} in {} must be written as {}", key, kConfigName, *normal);
  }
  return *value;
}

}  // namespace

base::Result<Config> ParseConfig(std::string_view bytes) {
  if (bytes.size() > kConfigFile.limit) {
    return Fail("{} is larger than {} bytes", kConfigName, kConfigFile.limit);
  }
  Config c;
  std::optional<std::string> server;
  std::optional<std::string> target;
  json::Fields fields(FoldedFields());
  fields.Add("server", &server)
      .Add("target", &target)
      .Add("device_id", &c.DeviceID)
      .Add("paused", &c.Paused)
      .Add("off", &c.Off)
      .Add("screen", &c.Screen);
  auto first = json::ParseFirst(bytes, LenientRepeats());
  if (!first) return Fail("{} is not valid: {}", kConfigName, first.error().Message());
  if (auto ok = fields.Decode(first->value); !ok) {
    return Fail("{} is not valid: {}", kConfigName, ok.error().Message());
  }
  if (!json::IsWhitespace(bytes.substr(first->end))) {
    return Fail("{} has text after the settings", kConfigName);
  }

  auto written_server = InWrittenForm("server", server, NormalizeServer);
  if (!written_server) return Fail(written_server.error());
  c.Server = std::move(*written_server);
  auto written_target = InWrittenForm("target", target, NormalizeTarget);
  if (!written_target) return Fail(written_target.error());
  c.Target = std::move(*written_target);

  static const RE2 kScreenName("^[a-z0-9-]{1,20}$");
  if (!c.Screen.empty() && !RE2::FullMatch(c.Screen, kScreenName)) {
    return Fail("the screen setting in {} is not a name", kConfigName);
  }
  if (!c.DeviceID.empty() && !sign::ValidDeviceID(c.DeviceID)) {
    return Fail("the device id in {} is not a device id", kConfigName);
  }
  return c;
}

std::string EncodeConfig(const Config& config) {
  json::Writer w({.indent = true});
  w.BeginObject().Key("server").String(config.Server).Key("target").String(config.Target);
  if (!config.DeviceID.empty()) w.Key("device_id").String(config.DeviceID);
  w.Key("paused").Bool(config.Paused);
  if (config.Off) w.Key("off").Bool(true);
  if (!config.Screen.empty()) w.Key("screen").String(config.Screen);
  w.EndObject();
  return Finish(w);
}

base::Result<std::optional<Config>> LoadConfig(const Layout& layout) {
  auto read = layout.Read(kConfigFile);
  if (!read) return Fail(read.error());
  if (!*read) return std::optional<Config>();
  auto config = ParseConfig((*read)->View());
  if (!config) return Fail(config.error());
  return std::optional<Config>(std::move(*config));
}

base::Result<void> SaveConfig(const Layout& layout, const Config& config) {
  if (auto ok = layout.checkDir(); !ok) return ok;
  const std::string bytes = EncodeConfig(config);
  if (auto parsed = ParseConfig(bytes); !parsed) return Fail(parsed.error());
  return layout.writeAtomic(layout.Path(kConfigFile.name), Bytes(bytes), false);
}

base::Result<void> CheckRunState(const RunState& state) {
  if (!KnownLinkState(state.Link)) return Fail(Error("unknown link state"));
  if (!state.DeviceID.empty() && !sign::ValidDeviceID(state.DeviceID)) {
    return Fail(Error("bad device id"));
  }
  if (!state.LastError.empty() && !KnownCause(state.LastError)) {
    return Fail(Error("unknown cause"));
  }
  return {};
}

std::string EncodeRunState(const RunState& state) {
  json::Writer w;
  w.BeginObject().Key("link").String(state.Link);
  if (!state.DeviceID.empty()) w.Key("device_id").String(state.DeviceID);
  if (!state.LastError.empty()) w.Key("last_error").String(state.LastError);
  w.Key("since").Int(state.Since).EndObject();
  return Finish(w);
}

base::Result<std::optional<RunState>> LoadRunState(const Layout& layout) {
  auto read = layout.Read(kStateFile);
  if (!read) return Fail(read.error());
  if (!*read) return std::optional<RunState>();
  const auto damaged = [] { return Fail("{} is damaged", kStateName); };
  // Only the first value counts: whatever follows it is not read.
  auto first = json::ParseFirst((*read)->View(), LenientRepeats());
  if (!first) return damaged();
  RunState state;
  json::Fields fields(FoldedFields());
  fields.Add("link", &state.Link)
      .Add("device_id", &state.DeviceID)
      .Add("last_error", &state.LastError)
      .Add("since", &state.Since);
  if (!fields.Decode(first->value) || !CheckRunState(state)) return damaged();
  return std::optional<RunState>(std::move(state));
}

base::Result<void> SaveRunState(const Layout& layout, const RunState& state) {
  if (auto ok = CheckRunState(state); !ok) return ok;
  if (auto ok = layout.checkDir(); !ok) return ok;
  return layout.writeAtomic(layout.Path(kStateFile.name), Bytes(EncodeRunState(state)), false);
}

}  // namespace velmora::store
