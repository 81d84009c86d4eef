#include "cmd/velmora-connect/update.h"

#include <utility>

#include "internal/service/control.h"
#include "internal/service/programs.h"
#include "internal/store/fs.h"
#include "internal/store/layout.h"
#include "internal/store/temp_files.h"
#include "internal/svcswitch/prune.h"
#include "internal/svcswitch/winpath.h"

namespace velmora::connect {
namespace {

using svcswitch::joinPath;

// A journal is a few hundred bytes; anything near this is not one.
constexpr std::size_t kJournalLimit = 64 * 1024;

std::string S(std::string_view text) { return std::string(text); }

// Whether the journal exists; an error for anything but its absence.
base::Result<bool> JournalExists(const std::string& path) {
  const auto entry = store::fs::Lstat(path);
  if (entry) return true;
  if (base::Is(entry.error(), store::fs::ErrNotExist)) return false;
  return base::Fail(entry.error());
}

// What killed writes of the journal left; only ever called under the lock, when nobody writes.
void RemoveJournalTemps(const std::string& path) {
  store::RemoveTemps(path, std::chrono::system_clock::duration::zero());
}

// The journal's bytes, read without following a link; none when it is gone.
base::Result<std::optional<std::string>> ReadJournal(const std::string& path) {
  auto file = store::fs::File::OpenNoFollow(path);
  if (!file) {
    if (base::Is(file.error(), store::fs::ErrNotExist)) return std::nullopt;
    return base::Fail(file.error());
  }
  std::string bytes;
  std::vector<std::uint8_t> buffer(kJournalLimit + 1);
  for (;;) {
    const auto n = file->Read(buffer);
    if (!n) return base::Fail(n.error());
    if (*n == 0) break;
    bytes.append(reinterpret_cast<const char*>(buffer.data()), *n);
    if (bytes.size() > kJournalLimit) {
      return base::Fail("read {}: larger than {} bytes", path, kJournalLimit);
    }
  }
  return bytes;
}

std::vector<svcswitch::JournalService> Entries(const svcswitch::Switch& sw) {
  std::vector<svcswitch::JournalService> entries;
  for (const svcswitch::Target& t : sw.Targets()) {
    const svcswitch::Info& before = sw.Before(t.Name);
    entries.push_back({.Name = t.Name,
                       .Existed = before.Exists,
                       .Running = before.Running,
                       .Program = before.Program});
  }
  return entries;
}

base::Result<void> Joined(std::vector<base::Error> errors) {
  if (errors.empty()) return {};
  return base::Fail(base::Error::Join(std::move(errors)));
}

}  // namespace

std::string journalPath(const updateSystem& sys) { return joinPath(sys.installDir, kJournalName); }
std::string lockPath(const updateSystem& sys) { return joinPath(sys.installDir, kLockName); }

svcswitch::ProgramCheck previousProgramCheck(const updateSystem& sys) {
  return [sys](const std::string& program) -> base::Result<void> {
    const std::string root = svcswitch::trimSeparators(sys.installDir);
    const std::string versions = joinPath(root, "versions");
    const std::string folder = svcswitch::splitWin(program).first;
    std::vector<std::string> paths;
    if (svcswitch::samePath(folder, root)) {
      paths = {root};
    } else if (svcswitch::samePath(svcswitch::splitWin(folder).first, versions)) {
      paths = {root, versions, folder};
    } else {
      paths = {folder};
    }
    paths.push_back(program);
    for (const std::string& path : paths) {
      if (auto ok = sys.checkNotWritable(path); !ok) return ok;
    }
    return {};
  };
}

Update::Update(updateSystem sys, svcswitch::Switch sw, std::string dir, std::string root,
               updateLock lock, pkgmanifest::Carries carries)
    : sys_(std::move(sys)),
      sw_(std::move(sw)),
      dir_(std::move(dir)),
      root_(std::move(root)),
      lock_(std::move(lock)),
      carries_(carries) {}

base::Result<std::unique_ptr<Update>> Update::Begin(updateSystem sys) {
  if (!sys.elevated()) return base::Fail(service::ErrNotElevated);
  const std::string journal = journalPath(sys);
  const auto exists = JournalExists(journal);
  if (!exists) return base::Fail("the update journal could not be checked: {}", exists.error());
  if (*exists) return base::Fail(ErrUnfinishedUpdate);

  const std::string dir = svcswitch::cleanPath(sys.programDir);
  const auto [versions, name] = svcswitch::splitWin(dir);
  const auto [root, versions_name] = svcswitch::splitWin(versions);
  if (name.empty() || !svcswitch::sameName(versions_name, "versions") ||
      !svcswitch::samePath(root, sys.installDir)) {
    return base::Fail(
        "this program does not run from {}; the installer runs its copy in that folder",
        joinPath(sys.installDir, "versions"));
  }
  auto carries = pkgmanifest::Verify(dir);
  if (!carries) return base::Fail(carries.error());

  if (sys.beforeLock) sys.beforeLock();
  auto lock = updateLock::acquire(lockPath(sys));
  if (!lock) return base::Fail(lock.error());
  // Looked at again under the lock: a recovery or an undo that kept its journal may have
  // finished between the first look and the lock, and its record must not be overwritten.
  const auto still = JournalExists(journal);
  if (!still) return base::Fail("the update journal could not be checked: {}", still.error());
  if (*still) return base::Fail(ErrUnfinishedUpdate);
  RemoveJournalTemps(journal);

  const std::vector<std::string> names = {S(service::kLauncherService),
                                          S(service::kConnectService)};
  const auto present = sys.snapshot(names);
  if (!present) return base::Fail(present.error());
  std::vector<svcswitch::Target> targets = {
      {.Name = S(service::kLauncherService),
       .Exe = carries->Launcher ? joinPath(dir, service::kLauncherProgram) : "",
       .Start = true},
      {.Name = S(service::kConnectService),
       .Exe = joinPath(dir, service::kConnectProgram),
       .Start = false},
  };
  auto sw =
      svcswitch::Switch::New(*sys.manager, std::move(targets), *present, previousProgramCheck(sys));
  if (!sw) return base::Fail(sw.error());
  return std::unique_ptr<Update>(
      new Update(std::move(sys), std::move(*sw), dir, root, std::move(*lock), *carries));
}

base::Result<void> Update::check() const {
  std::vector<std::string> paths = {root_, joinPath(root_, "versions"), dir_,
                                    joinPath(dir_, service::kConnectProgram)};
  if (carries_.Launcher) {
    paths.push_back(joinPath(dir_, service::kLauncherProgram));
    paths.push_back(joinPath(dir_, service::kHelperProgram));
  }
  for (const std::string& path : paths) {
    if (auto ok = sys_.checkNotWritable(path); !ok) return ok;
  }
  return {};
}

base::Result<void> Update::Stop() {
  if (auto checked = check(); !checked) {
    if (!svcswitch::IsSecurityError(checked.error())) return checked;
    const auto disabled = Disable();
    if (disabled) return checked;
    return base::Fail(base::Error::Join({checked.error(), disabled.error()}));
  }
  if (auto written = writeJournal(svcswitch::kPhaseStop); !written) return written;
  return sw_.Stop();
}

void Update::SetLinked(bool linked) { sw_.SetStart(service::kConnectService, linked); }

base::Result<void> Update::Cut() { return sw_.Cut(); }

base::Result<void> Update::Restore() { return sw_.Restore(); }

base::Result<void> Update::Commit() {
  if (auto removed = removeJournal(); !removed) {
    return base::Fail("the update journal could not be removed: {}", removed.error());
  }
  return {};
}

base::Result<void> Update::Undo() {
  if (auto restored = sw_.Restore(); !restored) {
    return base::Fail("{}: {}", ErrUndoIncomplete, restored.error().Message());
  }
  if (auto removed = removeJournal(); !removed) {
    return base::Fail("{}: {}", ErrJournalKept, removed.error().Message());
  }
  return {};
}

base::Result<void> Update::writeJournal(std::string_view phase) const {
  const std::string text =
      svcswitch::Marshal({.Phase = std::string(phase), .Services = Entries(sw_)});
  return store::WriteFileAtomic(
      journalPath(sys_),
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

base::Result<void> Update::removeJournal() const {
  const std::string path = journalPath(sys_);
  auto removed = store::fs::Remove(path);
  if (!removed && !base::Is(removed.error(), store::fs::ErrNotExist)) return removed;
  RemoveJournalTemps(path);
  return {};
}

base::Result<void> Update::writeSecure() const {
  if (auto written = writeJournal(svcswitch::kPhaseSecure); written) return written;
  return writeJournal(svcswitch::kPhaseSecure);
}

base::Result<void> Update::Disable() {
  if (auto recorded = writeSecure(); !recorded) {
    // No "stop" journal may survive to put the services back at the next recovery.
    const auto disabled = sw_.Disable();
    std::vector<base::Error> errors = {
        base::Errorf("the security outcome could not be recorded: {}", recorded.error())};
    if (!disabled) errors.push_back(disabled.error());
    if (auto removed = removeJournal(); !removed) {
      errors.push_back(base::Errorf(
          "the update journal could not be removed either; delete {} before any recover: {}",
          journalPath(sys_), removed.error()));
    }
    return Joined(std::move(errors));
  }
  const auto disabled = sw_.Disable();
  if (!disabled) {
    // The "secure" journal stays until both services are disabled, so that a recovery disables
    // them again rather than leave them to start at the next boot.
    return disabled;
  }
  if (auto removed = removeJournal(); !removed) {
    return base::Fail(
        "the update journal could not be removed, so the security outcome stays recorded: {}",
        removed.error());
  }
  return {};
}

std::vector<base::Error> Update::Finish() {
  const std::string versions = joinPath(root_, "versions");
  std::vector<std::string> keep = {svcswitch::splitWin(dir_).second};
  for (const std::string& program : sw_.PreviousPrograms()) {
    const auto [folder, file] = svcswitch::splitWin(program);
    const auto [parent, name] = svcswitch::splitWin(folder);
    if (svcswitch::samePath(parent, versions)) keep.push_back(name);
  }
  std::vector<base::Error> errors = svcswitch::Prune(versions, keep);
  for (base::Error& err :
       svcswitch::RemoveFiles(root_, {S(service::kConnectProgram), S(service::kHelperProgram),
                                      S(service::kLauncherProgram)})) {
    errors.push_back(std::move(err));
  }
  return errors;
}

void Update::Close() {
  if (lock_) lock_->release();
  lock_.reset();
}

base::Result<void> Recover(std::ostream& out, const updateSystem& sys) {
  const std::string journal = journalPath(sys);
  const auto exists = JournalExists(journal);
  if (!exists) return base::Fail(exists.error());
  if (!*exists) {
    // A writer killed before its rename leaves only a temporary; it goes when nobody writes.
    if (auto lock = updateLock::acquire(lockPath(sys))) RemoveJournalTemps(journal);
    return {};
  }
  auto lock = updateLock::acquire(lockPath(sys));
  if (!lock) return base::Fail(lock.error());

  for (const std::string& path : {sys.installDir, journal, lockPath(sys)}) {
    if (auto ok = sys.checkNotWritable(path); !ok) {
      return base::Fail("the update journal is not trusted: {}", ok.error());
    }
  }
  const auto bytes = ReadJournal(journal);
  if (!bytes) return base::Fail(bytes.error());
  if (!*bytes) return {};
  const auto parsed = svcswitch::ParseJournal(**bytes);
  if (!parsed) return base::Fail(parsed.error());
  if (auto ok = svcswitch::ValidPrograms(sys.installDir, parsed->Phase, parsed->Services); !ok) {
    return base::Fail("the update journal is not trusted: {}", ok.error());
  }

  const auto remove = [&]() -> base::Result<void> {
    auto removed = store::fs::Remove(journal);
    if (!removed && !base::Is(removed.error(), store::fs::ErrNotExist)) {
      return base::Fail("{}: {}", ErrJournalKept, removed.error().Message());
    }
    RemoveJournalTemps(journal);
    return {};
  };
  if (parsed->Phase == svcswitch::kPhaseSecure) {
    if (auto ok = svcswitch::RecoverSecure(*sys.manager, parsed->Phase, parsed->Services); !ok) {
      return base::Fail("{}: the services could not all be disabled: {}", ErrUndoIncomplete,
                        ok.error().Message());
    }
    if (auto ok = remove(); !ok) return ok;
    out << "a security outcome was kept: the connector and the screen launcher stay stopped and "
           "disabled\n";
    return {};
  }
  if (auto ok = svcswitch::Recover(*sys.manager, parsed->Phase, parsed->Services,
                                   previousProgramCheck(sys));
      !ok) {
    return base::Fail("{}: {}", ErrUndoIncomplete, ok.error().Message());
  }
  if (auto ok = remove(); !ok) return ok;
  out << "an unfinished update was put back: the previous version runs\n";
  return {};
}

}  // namespace velmora::connect
