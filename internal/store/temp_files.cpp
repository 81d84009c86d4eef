#include "internal/store/temp_files.h"

#include <algorithm>
#include <filesystem>
#include <functional>

namespace velmora::store {
namespace {

// Runs act on the full path of each of path's temporaries that passes keep.
void EachTemp(const std::string& path, const std::function<bool(const fs::Entry&)>& keep,
              const std::function<void(const std::string&)>& act) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  const auto names = fs::List(dir.string());
  if (!names) return;
  for (const std::string& name : *names) {
    if (!IsTempOf(name, path)) continue;
    const std::string temp = (dir / name).string();
    const auto entry = fs::Lstat(temp);
    if (entry && !entry->folder && keep(*entry)) act(temp);
  }
}

}  // namespace

std::string TempPrefix(const std::string& path) {
  return "." + std::filesystem::path(path).filename().string() + ".tmp-";
}

bool IsTempOf(std::string_view name, const std::string& path) {
  const std::string prefix = TempPrefix(path);
  if (!name.starts_with(prefix)) return false;
  const std::string_view number = name.substr(prefix.size());
  return !number.empty() &&
         std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

void RemoveTemps(const std::string& path, std::chrono::system_clock::duration min_age) {
  const auto now = std::chrono::system_clock::now();
  EachTemp(
      path, [&](const fs::Entry& entry) { return now - entry.modified >= min_age; },
      [](const std::string& temp) { (void)fs::Remove(temp); });
}

void DropTempNames(const std::string& path, const fs::Entry& file) {
  EachTemp(
      path,
      [&](const fs::Entry& entry) {
        return entry.regular && entry.device == file.device && entry.inode == file.inode;
      },
      [](const std::string& temp) { (void)fs::Remove(temp); });
}

}  // namespace velmora::store
