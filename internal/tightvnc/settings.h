// The VNC screen server's settings as the connector gives them: the fixed table of values, and
// the check that a set of settings is the connector's. Nothing here touches the computer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::tightvnc {

// Under HKEY_LOCAL_MACHINE.
inline constexpr std::string_view kParentKey = "SOFTWARE\\TightVNC";
inline constexpr std::string_view kSettingsKey = "SOFTWARE\\TightVNC\\Server";
inline constexpr std::string_view kServiceName = "tvnserver";
// The package's upgrade code, by which the installed package is found.
inline constexpr std::string_view kUpgradeCode = "{B1F272B0-5B47-46F0-9AF2-705E64EB1A69}";

inline constexpr std::string_view kMarkerName = "VelmoraConnect";
inline constexpr std::string_view kMarker = "managed";
inline constexpr std::string_view kProductCodeName = "VelmoraProductCode";
inline constexpr std::string_view kPasswordName = "Password";
inline constexpr std::string_view kControlPasswordName = "ControlPassword";
// Values that must not exist.
inline constexpr std::string_view kForbidden[] = {"PasswordViewOnly"};

enum class Kind : int { kDWord = 0, kString = 1, kBinary = 2 };

// One value the connector gives the server.
struct Value {
  std::string Name;
  tightvnc::Kind Kind = tightvnc::Kind::kDWord;
  std::uint32_t DWord = 0;
  std::string String{};
  std::vector<std::uint8_t> Binary{};
  bool Secret = false;  // the two passwords
};

// The 14 values of the base table, in the order of writing and of checking.
const std::vector<Value>& BaseValues();

// The base table followed by Password and ControlPassword in their stored form. Errors:
// "screen password: %w", "control password: %w", and equal passwords.
base::Result<std::vector<Value>> Values(std::string_view screen, std::string_view control);

// What Check reads settings through; each lookup says whether the value was found with its type.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::optional<std::vector<std::uint8_t>> Binary(std::string_view name) const = 0;
  virtual std::optional<std::uint32_t> DWord(std::string_view name) const = 0;
  virtual bool Has(std::string_view name) const = 0;
  virtual std::optional<std::string> String(std::string_view name) const = 0;
};

// The problems of the settings, one sentence each, in the order of the table; empty when they
// are the connector's with this screen password. Never fails.
std::vector<std::string> Check(const Reader& reader, std::string_view screen);

}  // namespace velmora::tightvnc
