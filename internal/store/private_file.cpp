#include <fmt/format.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "internal/store/fs.h"
#include "internal/store/layout.h"
#include "internal/store/private_checks.h"
#include "internal/store/temp_files.h"
#include "internal/winacl/describe.h"

namespace velmora::store {
namespace {

// How often a write of a secret file tries again when a concurrent writer tidied its temporary
// away before it was published.
constexpr int kWriteTries = 16;

// A try of the write lost its temporary name to another writer's tidying.
const base::Error ErrTempGone("the temporary file was removed meanwhile");

void Step(std::string_view step) {
  if (const auto& hook = fs::detail::CurrentHooks().after_step) hook(step);
}

// A new named file next to path that no one else has named yet.
base::Result<std::pair<fs::File, std::string>> CreateTemp(const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  const std::string prefix = TempPrefix(path);
  for (int attempt = 0;; ++attempt) {
    std::string temp = (dir / (prefix + std::to_string(fs::RandomNumber()))).string();
    auto file = fs::File::CreateExclusive(temp);
    if (file) return std::pair{std::move(*file), std::move(temp)};
    if (!base::Is(file.error(), fs::ErrExist) || attempt >= 100) return base::Fail(file.error());
  }
}

// Gives the unnamed file a temporary name next to path, for the rename over it.
base::Result<std::string> NameTemp(fs::File& file, const std::string& path) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  const std::string prefix = TempPrefix(path);
  for (int attempt = 0;; ++attempt) {
    std::string temp = (dir / (prefix + std::to_string(fs::RandomNumber()))).string();
    auto linked = file.LinkAs(temp);
    if (linked) return temp;
    if (!base::Is(linked.error(), fs::ErrExist) || attempt >= 100) {
      return base::Fail(linked.error());
    }
  }
}

// Moves the written temporary file to path; with create_only only where the name is free.
base::Result<void> Publish(const std::string& temp, const std::string& path, bool create_only) {
  auto moved = create_only ? fs::RenameNoReplace(temp, path) : fs::Rename(temp, path);
  if (moved) return {};
  if (base::Is(moved.error(), fs::ErrExist)) return base::Fail(ErrHasKey);
  if (base::Is(moved.error(), fs::ErrNotExist) && !fs::Lstat(temp)) {
    // Only a winner tidies temporaries away, so a create-only writer has lost.
    if (create_only && fs::Lstat(path)) return base::Fail(ErrHasKey);
    return base::Fail(ErrTempGone);
  }
  return moved;
}

// One try of the write. A secret goes into a file with no name where the file system has them,
// named only once complete: by path itself when create-only, else by a temporary that is
// renamed over path at once.
base::Result<void> WriteOnce(const std::string& path, std::span<const std::uint8_t> data,
                             bool create_only, bool secret) {
  std::optional<fs::File> file;
  std::string temp;  // empty while the file has no name
  if (secret) {
    auto unnamed = fs::File::CreateUnnamed(std::filesystem::path(path).parent_path().string(),
                                           TempPrefix(path) + "(unnamed)");
    if (unnamed) {
      file.emplace(std::move(*unnamed));
    } else if (!base::Is(unnamed.error(), fs::ErrNotSupported)) {
      return base::Fail(unnamed.error());
    }
  }
  if (!file) {
    auto created = CreateTemp(path);
    if (!created) return base::Fail(created.error());
    file.emplace(std::move(created->first));
    temp = std::move(created->second);
  }
  Step("created");
  auto written = [&]() -> base::Result<void> {
    if (auto ok = file->WriteAll(data); !ok) return ok;
    if (auto ok = file->MakeOwnerOnly(); !ok) return ok;
    if (auto ok = file->SetAdministratorsOwner(); !ok) return ok;
    if (auto ok = file->Sync(); !ok) return ok;
    Step("written");
    if (temp.empty()) {
      if (create_only) {
        auto linked = file->LinkAs(path);
        if (!linked && base::Is(linked.error(), fs::ErrExist)) return base::Fail(ErrHasKey);
        if (linked) Step("published");
        return linked;
      }
      auto named = NameTemp(*file, path);
      if (!named) return base::Fail(named.error());
      temp = std::move(*named);
      Step("named");
    }
    if (auto ok = file->Close(); !ok) return ok;
    Step("closed");
    if (auto ok = Publish(temp, path, create_only); !ok) return ok;
    Step("published");
    return {};
  }();
  (void)file->Close();
  if (!written && !temp.empty()) (void)fs::Remove(temp);
  return written;
}

base::Result<void> AtomicWrite(const std::string& path, std::span<const std::uint8_t> data,
                               bool create_only, bool secret, const log::Logger& log) {
  RemoveTemps(path, kStaleTempAge);
  auto written = WriteOnce(path, data, create_only, secret);
  for (int tries = 1; !written && written.error().SameAs(ErrTempGone) && tries < kWriteTries;
       ++tries) {
    written = WriteOnce(path, data, create_only, secret);
  }
  // Once the name is taken, every other temporary of a secret file is a loser's or a killed
  // writer's, and holds a secret that must not outlive this write.
  if (secret && (written || written.error().SameAs(ErrHasKey))) {
    RemoveTemps(path, std::chrono::system_clock::duration::zero());
  }
  if (!written) return written;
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
  if (secret && opened->links != 1) {
    DropTempNames(path, *opened);
    const auto again = file->Stat();
    if (!again) return base::Fail("read {}: {}", path, again.error());
    if (again->links != 1) return base::Fail(TooManyLinks(path, again->links));
  }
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
                                       bool create_only, bool secret) const {
  return AtomicWrite(path, data, create_only, secret, Log);
}

base::Result<void> WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> data) {
  return AtomicWrite(path, data, false, false, log::Logger::Discard());
}

base::Result<std::optional<base::Secret>> Layout::Read(const StateFile& file) const {
  return readPrivate(Path(file.name), file.limit, file.secret);
}

base::Result<void> Layout::Write(const StateFile& file, std::span<const std::uint8_t> data) const {
  if (auto ok = checkDir(); !ok) return ok;
  return writeAtomic(Path(file.name), data, false, file.secret);
}

base::Result<void> Layout::Write(const StateFile& file, std::string_view data) const {
  return Write(file, std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

base::Result<void> Layout::WriteNew(const StateFile& file,
                                    std::span<const std::uint8_t> data) const {
  if (auto ok = checkDir(); !ok) return ok;
  return writeAtomic(Path(file.name), data, true, file.secret);
}

base::Result<void> Layout::Remove(std::string_view name) const {
  const std::string path = Path(name);
  auto removed = fs::Remove(path);
  if (!removed && !base::Is(removed.error(), fs::ErrNotExist)) return removed;
  // What killed writes left of it goes too: a key's temporary file holds the whole seed.
  RemoveTemps(path, std::chrono::system_clock::duration::zero());
  return {};
}

}  // namespace velmora::store
