// The uninstall command: both services, the screen server when the system installed it, the
// state folder. It holds update.lock throughout, so that no install re-registers what it removes,
// and removes the update journal once both services are gone, so that no leftover journal
// blocks the next install.
#include <fmt/format.h>

#include <ostream>
#include <utility>

#include "cmd/velmora-connect/install.h"
#include "internal/store/fs.h"
#include "internal/store/temp_files.h"

namespace velmora::connect {

int uninstall(Args args, app a) { return uninstall(std::move(args), a, realInstallSystem()); }

int uninstall(Args args, const app& a, const installSystem& sys) {
  const auto error = [&](std::string_view text) {
    *a.errOut << "error: " << text << "\n" << std::flush;
    return 1;
  };
  if (!args.empty()) {
    error("uninstall takes no arguments");
    return 2;
  }
  if (!a.isRoot) {
    return error(
        "uninstalling needs administrator rights. Open a terminal as administrator and run: "
        "velmora-connect uninstall");
  }
  // Without an install folder no transaction can run or be left behind.
  std::optional<updateLock> lock;
  if (store::fs::Lstat(sys.update.installDir)) {
    auto held = updateLock::acquire(lockPath(sys.update));
    if (!held) return error(held.error().Message());
    lock.emplace(std::move(*held));
  }

  // Taken before anything is removed.
  const bool ours = tightvnc::Inspect(sys.vnc).connectors;

  if (auto ok = service::UninstallLauncher(*a.out, sys.waits); !ok) {
    return error(ok.error().Message());
  }
  if (auto ok = service::Uninstall(*a.out, sys.waits); !ok) return error(ok.error().Message());
  *a.out << std::flush;

  const std::string journal = journalPath(sys.update);
  if (auto removed = store::fs::Remove(journal);
      !removed && !base::Is(removed.error(), store::fs::ErrNotExist)) {
    return error(fmt::format("the update journal {} could not be removed: {}", journal,
                             removed.error().Message()));
  }
  if (lock) store::RemoveTemps(journal, std::chrono::system_clock::duration::zero());

  if (ours) {
    if (auto ok = tightvnc::UninstallMSI(sys.vnc); !ok) {
      return error(fmt::format(
          "the screen server (TightVNC) could not be uninstalled: {}. Uninstall it in Settings, "
          "Apps.",
          ok.error().Message()));
    }
    if (auto ok = tightvnc::Remove(sys.vnc); !ok) {
      return error(
          fmt::format("the TightVNC settings could not be removed: {}", ok.error().Message()));
    }
    *a.out << "screen server: removed (TightVNC and its settings)\n";
  }

  if (auto ok = a.layout.RemoveDir(); !ok) {
    return error(fmt::format("{} could not be removed: {}", a.layout.Dir, ok.error().Message()));
  }
  *a.out << fmt::format("removed: {} (the key, the screen password, the settings and the logs)\n",
                        a.layout.Dir)
         << std::flush;
  return 0;
}

}  // namespace velmora::connect
