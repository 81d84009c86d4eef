#include "internal/store/private_checks.h"

#include "internal/store/commands.h"
#include "internal/store/errors.h"
#include "internal/winacl/describe.h"

namespace velmora::store {

base::Error NotRegular(const std::string& path) {
  return base::Errorf(
      "{} is not a regular file (links are refused). Replace it with the file itself", path);
}

base::Error TooLarge(const std::string& path, std::size_t limit) {
  return base::Errorf("{} is too large (more than {} bytes)", path, limit);
}

base::Error TooManyLinks(const std::string& path, std::uint64_t links) {
  return base::Errorf(
      "{} has {} links; a file that holds a secret must have exactly one. Delete its other names "
      "as an administrator (fsutil hardlink list \"{}\" shows them)",
      path, links, path);
}

base::Error CannotRead(const std::string& path) {
  return base::Errorf("cannot read {} without administrator rights: {}", path, kAdminHint);
}

base::Result<void> CheckDescription(const std::string& path,
                                    const base::Result<winacl::Description>& described) {
  if (!described) {
    if (base::Is(described.error(), winacl::ErrAccessDenied)) return base::Fail(CannotRead(path));
    return base::Fail("cannot read the access list of {}: {}", path, described.error());
  }
  if (auto ok = winacl::CheckPrivate(*described); !ok) {
    return base::Fail(
        "{} is not private: {}. Other users may read or change it. Fix it: uninstall the "
        "connector, delete {} as an administrator, then install it again",
        path, ok.error(), path);
  }
  return {};
}

base::Result<void> CheckFolderEntry(const std::string& path, const fs::Entry& entry) {
  if (entry.link) {
    return base::Fail(
        "{} is a link, not a folder. Delete it as an administrator, then install the connector "
        "again",
        path);
  }
  return CheckDescription(path, winacl::DescribePath(path));
}

base::Result<std::optional<fs::Entry>> CheckFile(const std::string& path) {
  auto entry = fs::Lstat(path);
  if (!entry) {
    if (base::Is(entry.error(), fs::ErrNotExist)) return std::nullopt;
    if (base::Is(entry.error(), fs::ErrPermission)) return base::Fail(CannotRead(path));
    return base::Fail(entry.error());
  }
  if (!entry->regular || entry->link) return base::Fail(NotRegular(path));
  if (auto ok = CheckDescription(path, winacl::DescribePath(path)); !ok) {
    return base::Fail(ok.error());
  }
  return *entry;
}

}  // namespace velmora::store
