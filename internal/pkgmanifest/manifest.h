// The package manifest: the SHA-256 sums that a release's version folder carries beside its
// programs, and the check of the folder against them before any service is touched.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/service/programs.h"

namespace velmora::pkgmanifest {

inline constexpr std::string_view kManifestName = "manifest.sha256";
// A manifest that begins with exactly this line is a release package's.
inline constexpr std::string_view kReleaseMarker =
    "# release: the screen helper and launcher are required";

// The installed programs' one set of names.
inline constexpr std::string_view kConnectorProgram = service::kConnectProgram;
inline constexpr std::string_view kHelperProgram = service::kHelperProgram;
inline constexpr std::string_view kLauncherProgram = service::kLauncherProgram;

// The longest line the reader takes, line feed not counted.
inline constexpr std::size_t kMaxLine = 65535;

// Which optional programs the package carries; after a successful Verify the two are equal.
struct Carries {
  bool Helper = false;
  bool Launcher = false;
  friend bool operator==(const Carries&, const Carries&) = default;
};

// Compares every file the manifest of folder names with its sum, then the set of programs.
// Changes nothing.
base::Result<Carries> Verify(const std::string& folder);

// The manifest's names with their sums in lower case.
base::Result<std::map<std::string, std::string>> parse(std::string_view manifest);

// The SHA-256 of a regular file, as 64 lower-case hexadecimal digits; a link is never followed.
base::Result<std::string> sumFile(const std::string& path);

}  // namespace velmora::pkgmanifest
