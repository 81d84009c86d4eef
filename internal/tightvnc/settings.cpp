#include "internal/tightvnc/settings.h"

#include <fmt/format.h>

#include "internal/base/json_quote.h"
#include "internal/base/secret.h"
#include "internal/vncpass/vncpass.h"

namespace velmora::tightvnc {
namespace {

Value DWordValue(std::string name, std::uint32_t number) {
  return {.Name = std::move(name), .Kind = Kind::kDWord, .DWord = number};
}
Value StringValue(std::string name, std::string text) {
  return {.Name = std::move(name), .Kind = Kind::kString, .String = std::move(text)};
}
Value PasswordValue(std::string_view name, const std::array<std::uint8_t, 8>& stored) {
  return {.Name = std::string(name),
          .Kind = Kind::kBinary,
          .Binary = std::vector<std::uint8_t>(stored.begin(), stored.end()),
          .Secret = true};
}

}  // namespace

const std::vector<Value>& BaseValues() {
  static const std::vector<Value> table = {
      DWordValue("AcceptRfbConnections", 1),
      DWordValue("RfbPort", 5900),
      DWordValue("LoopbackOnly", 1),
      DWordValue("AllowLoopback", 1),
      DWordValue("AcceptHttpConnections", 0),
      StringValue("ExtraPorts", ""),
      StringValue("IpAccessControl", ""),
      DWordValue("UseVncAuthentication", 1),
      DWordValue("UseControlAuthentication", 1),
      DWordValue("RepeatControlAuthentication", 1),
      DWordValue("EnableFileTransfers", 0),
      DWordValue("ConnectToRdp", 0),
      DWordValue("BlockRemoteInput", 0),
      StringValue(std::string(kMarkerName), std::string(kMarker)),
  };
  return table;
}

base::Result<std::vector<Value>> Values(std::string_view screen, std::string_view control) {
  const auto screen_stored = vncpass::Obfuscate(screen);
  if (!screen_stored) return base::Fail("screen password: {}", screen_stored.error());
  const auto control_stored = vncpass::Obfuscate(control);
  if (!control_stored) return base::Fail("control password: {}", control_stored.error());
  if (screen == control) {
    return base::Fail("the control password must differ from the screen password");
  }
  std::vector<Value> values = BaseValues();
  values.push_back(PasswordValue(kPasswordName, *screen_stored));
  values.push_back(PasswordValue(kControlPasswordName, *control_stored));
  return values;
}

std::vector<std::string> Check(const Reader& reader, std::string_view screen) {
  std::vector<std::string> problems;
  for (const Value& want : BaseValues()) {
    if (want.Kind == Kind::kDWord) {
      if (reader.DWord(want.Name) != want.DWord) {
        problems.push_back(fmt::format("{} is not {}", want.Name, want.DWord));
      }
      continue;
    }
    const auto got = reader.String(want.Name);
    if (got ? *got != want.String : !want.String.empty()) {
      problems.push_back(
          fmt::format("{} is not {}", want.Name, json::Quote(want.String, json::Escape::kMinimal)));
    }
  }
  for (const std::string_view name : kForbidden) {
    if (reader.Has(name)) problems.push_back(fmt::format("{} is set", name));
  }
  const auto stored = vncpass::Obfuscate(screen);
  auto password = reader.Binary(kPasswordName);
  if (!stored || !password || password->size() != 8 ||
      !base::ConstantTimeEqual(*password, *stored)) {
    problems.emplace_back("the screen password of TightVNC is not the connector's");
  }
  if (password) base::Wipe(*password);
  const auto control = reader.Binary(kControlPasswordName);
  if (!control || control->size() != 8) {
    problems.emplace_back("the control password of TightVNC is not set");
  }
  return problems;
}

}  // namespace velmora::tightvnc
