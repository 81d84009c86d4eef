// The helper's command line: exact, case-sensitive whole arguments in a fixed order, with no
// joined "=" forms and no abbreviations.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "screen-helper/src/common/desktop_choice.h"

namespace velmora::helper {

// The helper's own version, not the release of the other programs.
inline constexpr std::string_view kHelperVersion = "0.1.0";

inline constexpr std::string_view kUsage =
    "usage: velmora-screen --version | --self-check | --connect SOCKET [--desktop "
    "default|winlogon | --x11-socket X_SOCKET --x11-uid UID] | --ask-permissions\n";

struct VersionInquiry {};
struct SelfCheckInquiry {};
// Run the session on the pipe; the path is passed on unexamined.
struct ConnectCommand {
  std::string pipe;
  std::optional<DesktopChoice> desktop;
};
// A usage error: the whole text for standard error, the usage line included.
struct Refusal {
  std::string text;
};
using CommandLine = std::variant<VersionInquiry, SelfCheckInquiry, ConnectCommand, Refusal>;

// The arguments after the program name.
CommandLine ParseCommandLine(std::span<const std::string> args);

// The text in double quotation marks, with quotation marks, backslashes and characters that
// cannot be printed escaped with a backslash.
std::string QuoteArgument(std::string_view text);

}  // namespace velmora::helper
