// The launcher protocol: one JSON object per line between the connector and the launcher.
//
// The connector writes a Request ("start", then at most "stop") and reads Events; the launcher
// reads Requests and writes Events. Nothing here touches a transport: lines are encoded to and
// parsed from plain text, so both the connector's coroutines and the launcher's tasks use it.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace velmora::launchproto {

using base::Result;

// The launcher pipe and the two services that meet on it.
inline constexpr std::string_view kLauncherPipe = R"(\\.\pipe\velmora-screen-launcher)";
inline constexpr std::string_view kConnectorService = "velmora-connect";
inline constexpr std::string_view kLauncherService = "velmora-screen-launcher";
// The account of the services.
inline constexpr std::string_view kLocalSystem = "S-1-5-18";

// A line's JSON may hold at most this many bytes; with its line feed a line is one byte longer.
inline constexpr std::size_t kMaxJSON = 511;

// Connector to launcher. Empty members are left out when written.
struct Request {
  std::string op{};       // "start" or "stop"
  std::string pipe{};     // with "start": the helper pipe
  std::string desktop{};  // with "start": "default" or "winlogon"
  friend bool operator==(const Request&, const Request&) = default;
};

// Launcher to connector. Empty texts and zero numbers are left out when written.
struct Event {
  std::string ev{};  // "started", "failed" or "exited"
  std::uint32_t pid = 0;
  std::uint32_t session = 0;
  std::string desktop{};
  std::string word{};
  std::uint32_t code = 0;
  friend bool operator==(const Event&, const Event&) = default;
};

// The line for a message: its compact JSON and a line feed. "message too long" when the JSON
// holds more than kMaxJSON bytes.
Result<std::string> Encode(const Request& request);
Result<std::string> Encode(const Event& event);

// The connector's reader of events and the launcher's reader of requests: strict, and each
// refusal in its own words. A line is given without its end.
Result<Event> ParseEvent(std::string_view line);
Result<Request> ParseRequest(std::string_view line);

// "\\.\pipe\velmora-helper-" and a 22-character base64url token.
bool ValidHelperPipe(std::string_view name);
// "default" or "winlogon".
bool ValidDesktop(std::string_view name);

// The SID of a service's own account, as both sides compute it to recognise each other.
std::string ServiceSID(std::string_view service);

// The strict parts both readers share. fields: the members of the one object on the line, by
// key, each kept as its parsed value; str and num read one member.
using Fields = std::map<std::string, json::Value, std::less<>>;
Result<Fields> ParseFields(std::string_view line, std::span<const std::string_view> allowed);
Result<std::string> Str(const Fields& fields, std::string_view key);
Result<std::uint32_t> Num(const Fields& fields, std::string_view key);

}  // namespace velmora::launchproto
