#include "screen-helper/src/common/desktop_choice.h"

namespace velmora::helper {

std::optional<DesktopChoice> ParseDesktopChoice(std::string_view word) {
  if (word == "default") return DesktopChoice::kDefault;
  if (word == "winlogon") return DesktopChoice::kWinlogon;
  return std::nullopt;
}

}  // namespace velmora::helper
