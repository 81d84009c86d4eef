// Which desktop receives input, and whether it is the one the helper was started for. When the
// input desktop belongs to the other kind, the process ends at once with 20 or 21 so the launcher
// starts the helper again there; a desktop no start could capture ends it with 22.
//
// On Linux the "input desktop" is told by two properties of the X display's root window, which
// whoever switches desktops (and the tests) sets: kInputDesktopProperty holds the desktop's name
// ("Default", "Winlogon", "Screen-saver", ...) and kInputDesktopOwnerProperty its owner's SID.
// Without the name property the display is the user's "Default" desktop; an empty name means the
// input desktop cannot be opened (as a secure desktop cannot be by the user's process).
//
// The watch runs on the capture thread only.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "screen-helper/src/common/desktop_choice.h"
#include "screen-helper/src/common/diagnostics.h"

namespace velmora::helper::desktop {

inline constexpr std::string_view kInputDesktopProperty = "_VELMORA_INPUT_DESKTOP";
inline constexpr std::string_view kInputDesktopOwnerProperty = "_VELMORA_INPUT_DESKTOP_OWNER";

inline constexpr std::string_view kLocalSystem = "S-1-5-18";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";

// An open desktop, closed when the handle goes. Its meaning belongs to the platform layer.
class DesktopHandle {
 public:
  DesktopHandle() = default;
  explicit DesktopHandle(std::shared_ptr<void> platform) : platform_(std::move(platform)) {}
  explicit operator bool() const { return platform_ != nullptr; }
  void* Get() const { return platform_.get(); }

 private:
  std::shared_ptr<void> platform_;  // the platform's deleter closes it
};

// The desktop the capture thread is bound to; empty at first. Replacing the handle closes the old.
struct CaptureDesktop {
  DesktopHandle handle;
  std::string name;   // empty at first
  std::string owner;  // the owner's SID, "?" when it could not be read; empty at first
};

// What the input desktop is now.
struct InputDesktop {
  DesktopHandle handle;
  std::string name;                  // "?" when it could not be read
  std::optional<std::string> owner;  // absent when it could not be read
};

// The thin layer beneath the watch.
class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  // The failure's text begins with "OpenInputDesktop: " and ends with the code in parentheses.
  virtual base::Result<InputDesktop> OpenInputDesktop() = 0;
  // Binds the calling thread; the failure's text begins with "SetThreadDesktop: ".
  virtual base::Result<void> SetThreadDesktop(const DesktopHandle& desktop) = 0;
  // Ends the whole process with the code, from whatever thread.
  [[noreturn]] virtual void ExitProcess(HelperExitCode code) = 0;
};

// The X display named by display_name, or by the environment's DISPLAY when none is given.
std::unique_ptr<DesktopPlatform> MakeDesktopPlatform(std::optional<std::string> display_name = {});

enum class DesktopVerdict {
  kMatches,
  kSwitchToUser,    // exit 20
  kSwitchToSecure,  // exit 21
  kRefused,         // exit 22
};

// Compares the input desktop (no name when it could not be opened) with the choice. Names compare
// ignoring the case of ASCII letters, owners exactly.
DesktopVerdict ClassifyDesktop(DesktopChoice choice, const std::optional<std::string>& name,
                               const std::optional<std::string>& owner);

enum class DesktopChange { kUnchanged, kChanged };

// Opens the input desktop and, with a choice, ends the process when it is not the chosen kind
// (release_input runs first, so no key stays pressed). Otherwise binds the thread to it when its
// name differs from the record's, and updates the record. An error text leaves the record and the
// binding as they were.
std::expected<DesktopChange, std::string> InputDesktopWatch(
    CaptureDesktop& desktop, std::optional<DesktopChoice> choice, DiagnosticLog& log,
    DesktopPlatform& platform, const std::function<void()>& release_input = {});

}  // namespace velmora::helper::desktop
