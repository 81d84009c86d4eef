#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include "internal/store/fs.h"
#include "internal/store/layout.h"
#include "internal/store/private_checks.h"
#include "internal/winacl/describe.h"

namespace velmora::store {
namespace {

// ".config.json.tmp-": the temporary files of path are this and a decimal number.
std::string TempPrefix(const std::string& path) {
  return "." + std::filesystem::path(path).filename().string() + ".tmp-";
}

// Removes the temporary files that writes of path left behind when they were killed, those at
// least min_age old; a younger one may belong to a writer at work now. Never anything but the
// names of that pattern.
void RemoveStaleTemps(const std::string& path, std::chrono::system_clock::duration min_age) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const std::string prefix = TempPrefix(path);
  const auto names = fs::List(dir);
  if (!names) return;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : *names) {
    const std::string_view number =
        std::string_view(name).substr(name.starts_with(prefix) ? prefix.size() : name.size());
    if (number.empty() || !std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string temp = (std::filesystem::path(dir) / name).string();
    const auto entry = fs::Lstat(temp);
    if (!entry || entry->folder || now - entry->modified < min_age) continue;
    (void)fs::Remove(temp);
  }
}

// A new file next to path that no one else has named yet.
base::Result<std::pair<fs::File, std::string>> CreateTemp(const std::string& path) {
  const std::filesystem::path target(path);
  const std::filesystem::path dir = target.parent_path();
  const std::string prefix = TempPrefix(path);
  for (int attempt = 0;; ++attempt) {
    std::string temp = (dir / (prefix + std::to_string(fs::RandomNumber()))).string();
    auto file = fs::File::CreateExclusive(temp);
    if (file) return std::pair{std::move(*file), std::move(temp)};
    if (!base::Is(file.error(), fs::ErrExist) || attempt >= 100) return base::Fail(file.error());
  }
}

// Puts the written temporary file in place of path, or beside nothing when create_only.
base::Result<void> Publish(const std::string& temp, const std::string& path, bool create_only) {
  if (!create_only) return fs::Rename(temp, path);
  if (auto linked = fs::Link(temp, path); !linked) {
    if (base::Is(linked.error(), fs::ErrExist)) return base::Fail(ErrHasKey);
    return linked;
  }
  if (auto removed = fs::Remove(temp); !removed) {
    // A copy under a second name must not stay behind, so the new name goes too.
    (void)fs::Remove(path);
    return removed;
  }
  return {};
}

base::Result<void> AtomicWrite(const std::string& path, std::span<const std::uint8_t> data,
                               bool create_only, const log::Logger& log) {
  RemoveStaleTemps(path, kStaleTempAge);
  auto created = CreateTemp(path);
  if (!created) return base::Fail(created.error());
  auto& [file, temp] = *created;
  auto written = [&]() -> base::Result<void> {
    if (auto ok = file.WriteAll(data); !ok) return ok;
    if (auto ok = file.MakeOwnerOnly(); !ok) return ok;
    if (auto ok = file.SetAdministratorsOwner(); !ok) return ok;
    if (auto ok = file.Sync(); !ok) return ok;
    if (auto ok = file.Close(); !ok) return ok;
    return Publish(temp, path, create_only);
  }();
  if (!written) {
    (void)file.Close();
    (void)fs::Remove(temp);
    return written;
  }
  // The new file is in place and in force: a failed flush only risks it after a crash, and
  // reporting the write as failed would be wrong (a retry of a key finds it taken).
  if (auto flushed = fs::SyncDir(std::filesystem::path(path).parent_path().string()); !flushed) {
    log.Warn("the folder could not be flushed after a write; the file was written",
             {{"path", path}, {"error", flushed.error()}});
  }
  return {};
}

}  // namespace

base::Result<std::optional<base::Secret>> Layout::readPrivate(const std::string& path,
                                                              std::size_t limit,
                                                              bool secret) const {
  const auto checked = CheckFile(path);
  if (!checked) return base::Fail(checked.error());
  if (!*checked) return std::nullopt;

  auto file = fs::File::OpenNoFollow(path);
  if (!file) {
    const base::Error& err = file.error();
    if (base::Is(err, fs::ErrNotExist)) return std::nullopt;
    if (base::Is(err, fs::ErrPermission)) return base::Fail(CannotRead(path));
    if (base::Is(err, ErrLinkPoint)) {
      return base::Fail(base::Error::Wrapping(NotRegular(path).Message(), {err}));
    }
    return base::Fail("read {}: {}", path, err);
  }
  // The name may have been swapped since the check, by a link or by a writer that replaced the
  // file atomically: what was opened is judged on its own, and read when it passes.
  const auto opened = file->Stat();
  if (!opened) return base::Fail("read {}: {}", path, opened.error());
  if (opened->link || opened->folder) {
    return base::Fail(base::Error::Wrapping(NotRegular(path).Message(), {ErrLinkPoint}));
  }
  if (!opened->regular) return base::Fail(NotRegular(path));
  if (auto ok = CheckDescription(path, file->Describe()); !ok) return base::Fail(ok.error());
  // A second name elsewhere would keep the secret outside the private folder.
  if (secret && opened->links != 1) return base::Fail(TooManyLinks(path, opened->links));
  if (opened->size > limit) return base::Fail(TooLarge(path, limit));

  // One byte more than the limit shows a file that grew after the size test.
  std::vector<std::uint8_t> buffer(limit + 1);
  std::size_t total = 0;
  while (total < buffer.size()) {
    const auto n = file->Read(std::span(buffer).subspan(total));
    if (!n) {
      base::Wipe(buffer);
      return base::Fail("read {}: {}", path, n.error());
    }
    if (*n == 0) break;
    total += *n;
  }
  if (total > limit) {
    base::Wipe(buffer);
    return base::Fail(TooLarge(path, limit));
  }
  base::Secret bytes(std::span<const std::uint8_t>(buffer).first(total));
  base::Wipe(buffer);
  return bytes;
}

base::Result<void> Layout::writeAtomic(const std::string& path, std::span<const std::uint8_t> data,
                                       bool create_only) const {
  return AtomicWrite(path, data, create_only, Log);
}

base::Result<void> WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> data) {
  return AtomicWrite(path, data, false, log::Logger::Discard());
}

base::Result<std::optional<base::Secret>> Layout::Read(const StateFile& file) const {
  return readPrivate(Path(file.name), file.limit, file.secret);
}

base::Result<void> Layout::Write(const StateFile& file, std::span<const std::uint8_t> data) const {
  if (auto ok = checkDir(); !ok) return ok;
  return writeAtomic(Path(file.name), data, false);
}

base::Result<void> Layout::Write(const StateFile& file, std::string_view data) const {
  return Write(file, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

base::Result<void> Layout::WriteNew(const StateFile& file,
                                    std::span<const std::uint8_t> data) const {
  if (auto ok = checkDir(); !ok) return ok;
  return writeAtomic(Path(file.name), data, true);
}

base::Result<void> Layout::Remove(std::string_view name) const {
  const std::string path = Path(name);
  auto removed = fs::Remove(path);
  if (!removed && !base::Is(removed.error(), fs::ErrNotExist)) return removed;
  // What killed writes left of it goes too: a key's temporary file holds the whole seed.
  RemoveStaleTemps(path, std::chrono::system_clock::duration::zero());
  return {};
}

}  // namespace velmora::store
