#include "internal/svcswitch/prune.h"

#include <algorithm>

#include "internal/store/fs.h"
#include "internal/svcswitch/winpath.h"

namespace velmora::svcswitch {

std::vector<base::Error> Prune(const std::string& folder, const std::vector<std::string>& keep) {
  const auto names = store::fs::List(folder);
  if (!names) {
    if (base::Is(names.error(), store::fs::ErrNotExist)) return {};
    return {names.error()};
  }
  std::vector<base::Error> errors;
  for (const std::string& name : *names) {
    if (std::ranges::any_of(keep, [&](const std::string& k) { return sameName(k, name); })) {
      continue;
    }
    const std::string path = joinPath(folder, name);
    const auto entry = store::fs::Lstat(path);
    if (!entry) {
      if (!base::Is(entry.error(), store::fs::ErrNotExist)) errors.push_back(entry.error());
      continue;
    }
    if (!entry->folder) continue;
    if (auto removed = store::fs::RemoveTree(path); !removed) errors.push_back(removed.error());
  }
  return errors;
}

std::vector<base::Error> RemoveFiles(const std::string& folder,
                                     const std::vector<std::string>& names) {
  std::vector<base::Error> errors;
  for (const std::string& name : names) {
    auto removed = store::fs::Remove(joinPath(folder, name));
    if (!removed && !base::Is(removed.error(), store::fs::ErrNotExist)) {
      errors.push_back(removed.error());
    }
  }
  return errors;
}

}  // namespace velmora::svcswitch
