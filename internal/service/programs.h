// The names of the installed programs and of the two services. The version folders hold the
// programs under these names on every system (the package step renames the built files), so
// the service control, the package manifest and the launcher's look-up of the screen helper
// agree on one set.
#pragma once

#include <string_view>

namespace velmora::service {

inline constexpr std::string_view kConnectService = "velmora-connect";
inline constexpr std::string_view kLauncherService = "velmora-screen-launcher";

inline constexpr std::string_view kConnectProgram = "velmora-connect.exe";
inline constexpr std::string_view kLauncherProgram = "velmora-screen-launcher.exe";
inline constexpr std::string_view kHelperProgram = "velmora-screen.exe";

}  // namespace velmora::service
