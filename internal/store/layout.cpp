#include "internal/store/layout.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "internal/store/fs.h"
#include "internal/store/private_checks.h"
#include "internal/store/temp_files.h"
#include "internal/winacl/describe.h"

namespace velmora::store {

const std::string& DefaultDir() {
  static const std::string dir = fs::SystemStateDir();
  return dir;
}

std::string Layout::Path(std::string_view name) const {
  return (std::filesystem::path(Dir) / name).string();
}

base::Result<void> Layout::Check() const {
  const auto entry = fs::Lstat(Dir);
  if (!entry) {
    if (base::Is(entry.error(), fs::ErrNotExist)) return base::Fail(ErrNotSetUp);
    if (base::Is(entry.error(), fs::ErrPermission)) {
      return base::Fail("cannot look at {} without administrator rights: {}", Dir, kAdminHint);
    }
    return base::Fail(entry.error());
  }
  if (!entry->folder) return base::Fail("{} is not a directory", Dir);
  if (auto ok = CheckFolderEntry(Dir, *entry); !ok) return ok;
  for (const std::string_view name : kCheckedNames) {
    const std::string path = Path(name);
    const auto found = CheckFile(path);
    if (!found) return base::Fail(found.error());
    const bool secret = std::ranges::any_of(
        kSecretFiles, [&](const StateFile& file) { return file.name == name; });
    if (!*found || !secret || (*found)->links == 1) continue;
    // A second name that is the file's own temporary goes, as on a read; any other stays.
    DropTempNames(path, **found);
    const auto again = fs::Lstat(path);
    if (!again) return base::Fail(again.error());
    if (again->links != 1) return base::Fail(TooManyLinks(path, again->links));
  }
  return {};
}

base::Result<void> Layout::checkDir() const {
  const auto entry = fs::Lstat(Dir);
  if (!entry) {
    if (base::Is(entry.error(), fs::ErrNotExist)) return base::Fail(ErrNotSetUp);
    return base::Fail(entry.error());
  }
  return CheckFolderEntry(Dir, *entry);
}

base::Result<void> Layout::CreatePrivateDir() const {
  auto made = fs::MakePrivateDir(Dir);
  if (made) return {};
  if (!base::Is(made.error(), fs::ErrExist)) return base::Fail("create {}: {}", Dir, made.error());
  const auto entry = fs::Lstat(Dir);
  if (!entry) return base::Fail("create {}: {}", Dir, entry.error());
  if (!entry->folder) {
    return base::Fail(
        "{} exists and is not a folder. Delete it as an administrator, then install the "
        "connector again",
        Dir);
  }
  return CheckFolderEntry(Dir, *entry);
}

base::Result<void> Layout::RemoveDir() const { return fs::RemoveTree(Dir); }

}  // namespace velmora::store
