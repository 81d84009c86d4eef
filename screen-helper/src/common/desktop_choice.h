// The desktop the launcher started the helper for, and the helper's exit codes.
#pragma once

#include <optional>
#include <string_view>

namespace velmora::helper {

// Set from --desktop before the session starts and never changed; absent without --desktop (then
// the helper never asks for another desktop).
enum class DesktopChoice {
  kDefault,   // the user's default desktop
  kWinlogon,  // the Winlogon desktop
};

// "default" or "winlogon" (exact words); nothing for any other text.
std::optional<DesktopChoice> ParseDesktopChoice(std::string_view word);

// The process exit codes the launcher reads.
enum class HelperExitCode : int {
  kOk = 0,              // an inquiry answered, or the connector stopped the session or went away
  kError = 1,           // the pipe, its server, the wire rules, an error word, or the hardening
  kUsage = 2,           // the arguments are none of the accepted forms
  kNeedsDefault = 20,   // the input desktop is the user's default desktop: start again there
  kNeedsWinlogon = 21,  // the input desktop is the Winlogon desktop: start again there
  kRefused = 22,        // the input desktop is of a kind no start of the helper can capture
};

}  // namespace velmora::helper
