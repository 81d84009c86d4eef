#include "internal/pkgmanifest/manifest.h"

#include <algorithm>
#include <cctype>

#include "internal/pkgmanifest/read.h"

namespace velmora::pkgmanifest {
namespace {

bool IsHex(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

// A bare file name of the package folder: no folder part, no drive prefix, not "." or "..".
bool IsBareName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  const bool drive =
      name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
  return !drive;
}

}  // namespace

base::Result<std::map<std::string, std::string>> parse(std::string_view manifest) {
  std::map<std::string, std::string> sums;
  while (!manifest.empty()) {
    const std::size_t end = manifest.find('\n');
    std::string_view line = manifest.substr(0, end);
    manifest.remove_prefix(end == std::string_view::npos ? manifest.size() : end + 1);
    if (line.size() > kMaxLine) {
      return base::Fail("the manifest has a line longer than {} bytes", kMaxLine);
    }
    while (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || line.starts_with('#')) continue;

    std::size_t cut = line.find("  ");
    if (cut == std::string_view::npos) cut = line.find(" *");
    const std::string_view hash = line.substr(0, cut);
    if (cut == std::string_view::npos || hash.size() != 64 || !IsHex(hash)) {
      return base::Fail("the manifest has a damaged line: {:?}", line);
    }
    const std::string_view name = line.substr(cut + 2);
    if (!IsBareName(name)) {
      return base::Fail("the manifest names {:?}, which is not a file of the package", name);
    }
    std::string lower(hash);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!sums.emplace(name, std::move(lower)).second) {
      return base::Fail("the manifest names {} twice", name);
    }
  }
  if (sums.empty()) return base::Fail(base::Error("the manifest names no program"));
  return sums;
}

base::Result<Carries> Verify(const std::string& folder) {
  const std::string manifest_path = folder + "/" + std::string(kManifestName);
  const auto manifest = ReadFile(manifest_path);
  if (!manifest) {
    return base::Fail("the package in {} has no manifest ({}): {}", folder, kManifestName,
                      manifest.error());
  }
  auto sums = parse(*manifest);
  if (!sums) return base::Fail(sums.error());
  const bool release = manifest->starts_with(kReleaseMarker);

  for (const auto& [name, want] : *sums) {
    const auto got = sumFile(folder + "/" + name);
    if (!got) return base::Fail("{}: {}", name, got.error());
    if (*got != want) {
      return base::Fail(
          "{} does not match the package's manifest (it was changed or only partly copied)", name);
    }
  }
  const auto names = [&](std::string_view name) { return sums->contains(std::string(name)); };
  if (!names(kConnectorProgram)) {
    return base::Fail("the manifest does not name {}", kConnectorProgram);
  }
  const Carries carries{.Helper = names(kHelperProgram), .Launcher = names(kLauncherProgram)};
  if (carries.Helper != carries.Launcher) {
    return base::Fail(base::Error(
        "the screen helper and the screen launcher must be in the package together, or not at "
        "all"));
  }
  if (release && !carries.Helper) {
    return base::Fail(
        base::Error("a release package must carry the screen helper and the screen launcher"));
  }
  return carries;
}

}  // namespace velmora::pkgmanifest
