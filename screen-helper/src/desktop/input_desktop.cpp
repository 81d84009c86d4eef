#include "screen-helper/src/desktop/input_desktop.h"

#include <algorithm>
#include <utility>

namespace velmora::helper::desktop {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

bool IsSecureName(std::string_view name) {
  return SameName(name, "Winlogon") || SameName(name, "Screen-saver");
}

}  // namespace

DesktopVerdict ClassifyDesktop(DesktopChoice choice, const std::optional<std::string>& name,
                               const std::optional<std::string>& owner) {
  if (choice == DesktopChoice::kDefault) {
    if (!name || IsSecureName(*name)) return DesktopVerdict::kSwitchToSecure;
    return SameName(*name, "Default") ? DesktopVerdict::kMatches : DesktopVerdict::kRefused;
  }
  if (!name) return DesktopVerdict::kRefused;
  if (SameName(*name, "Default")) return DesktopVerdict::kSwitchToUser;
  if (!IsSecureName(*name)) return DesktopVerdict::kRefused;
  const bool trusted_owner = owner && (*owner == kLocalSystem || *owner == kAdministrators);
  return trusted_owner ? DesktopVerdict::kMatches : DesktopVerdict::kRefused;
}

std::expected<DesktopChange, std::string> InputDesktopWatch(
    CaptureDesktop& desktop, std::optional<DesktopChoice> choice, DiagnosticLog& log,
    DesktopPlatform& platform, const std::function<void()>& release_input) {
  base::Result<InputDesktop> opened = platform.OpenInputDesktop();
  if (!opened && !choice) return std::unexpected(opened.error().Message());
  if (choice) {
    std::optional<std::string> name;
    std::optional<std::string> owner;
    if (opened) {
      name = opened->name;
      owner = opened->owner;
    }
    const DesktopVerdict verdict = ClassifyDesktop(*choice, name, owner);
    if (verdict != DesktopVerdict::kMatches) {
      if (opened) opened->handle = DesktopHandle();
      if (release_input) release_input();
      const std::string input = name.value_or("?");
      const std::string owner_text = owner.value_or("?");
      if (verdict == DesktopVerdict::kRefused) {
        log.Event("screen.helper.desktop_refused", {{"input", input}, {"owner", owner_text}});
        platform.ExitProcess(HelperExitCode::kRefused);
      }
      const bool needs_user = verdict == DesktopVerdict::kSwitchToUser;
      log.Event(
          "screen.helper.desktop_switch",
          {{"needs", needs_user ? "User" : "Secure"}, {"input", input}, {"owner", owner_text}});
      platform.ExitProcess(needs_user ? HelperExitCode::kNeedsDefault
                                      : HelperExitCode::kNeedsWinlogon);
    }
  }
  // Matches, or no choice: opened is there.
  if (desktop.handle && desktop.name == opened->name) return DesktopChange::kUnchanged;
  base::Result<void> bound = platform.SetThreadDesktop(opened->handle);
  if (!bound) return std::unexpected(bound.error().Message());
  desktop.handle = std::move(opened->handle);
  desktop.name = std::move(opened->name);
  desktop.owner = opened->owner.value_or("?");
  return DesktopChange::kChanged;
}

}  // namespace velmora::helper::desktop
