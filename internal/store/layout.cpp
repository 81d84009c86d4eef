#include "internal/store/layout.h"

#include <fmt/format.h>

#include <filesystem>

#include "internal/store/fs.h"
#include "internal/store/private_checks.h"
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
    if (auto ok = CheckFile(Path(name)); !ok) return base::Fail(ok.error());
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
