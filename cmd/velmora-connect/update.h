// The update transaction: Begin opens it, Update carries it, update-journal.json in the install
// folder records what a crash must have put back, update.lock keeps two of them (or a recovery)
// from running at once, and Recover finishes what a crash left behind. The service work is the
// service switch's.
//
// Calling order: Begin, Stop, (SetLinked), Cut, then Commit and Finish on success, Undo on an
// ordinary failure, Disable on a failed security check; Close last (the destructor closes too).
// Everything runs on the caller's thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/pkgmanifest/manifest.h"
#include "internal/service/control.h"
#include "internal/svcswitch/journal.h"
#include "internal/svcswitch/switch.h"

namespace velmora::connect {

inline const base::Error ErrUnfinishedUpdate(
    "an unfinished update is recorded in the install folder (its journal); run `velmora-connect "
    "recover` first");
inline const base::Error ErrUpdateRunning("another update of velmora is running");
inline const base::Error ErrUndoIncomplete("the undo of an update is incomplete");
inline const base::Error ErrJournalKept(
    "the services are back, but the update journal could not be removed");

inline constexpr std::string_view kJournalName = "update-journal.json";
inline constexpr std::string_view kLockName = "update.lock";

// What the transaction needs of the computer. realUpdateSystem() is this computer's; tests
// give a folder and a service manager of their own.
struct updateSystem {
  std::function<bool()> elevated{};
  std::string installDir{};
  std::string programDir{};  // the running program's folder
  // Which of the names are services now.
  std::function<base::Result<std::set<std::string>>(const std::vector<std::string>&)> snapshot{};
  // Others cannot change path; a refusal is a svcswitch::SecurityError.
  std::function<base::Result<void>(const std::string& path)> checkNotWritable{};
  std::shared_ptr<svcswitch::Manager> manager{};
  // For tests: runs in Begin between the first look at the journal and the lock.
  std::function<void()> beforeLock{};
};
// waits: the bound and the poll of each stop and start.
updateSystem realUpdateSystem(const service::Waits& waits = {});

std::string journalPath(const updateSystem& sys);
std::string lockPath(const updateSystem& sys);

// The held update.lock: opened without following a link, owner-only, locked exclusively and
// without waiting. Released when it goes.
class updateLock {
 public:
  // ErrUpdateRunning when another holds it; "the update lock: %w" for any other failure.
  static base::Result<updateLock> acquire(const std::string& path);
  updateLock(updateLock&& other) noexcept;
  updateLock& operator=(updateLock&& other) noexcept;
  updateLock(const updateLock&) = delete;
  updateLock& operator=(const updateLock&) = delete;
  ~updateLock() { release(); }
  void release();

 private:
  explicit updateLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

class Update {
 public:
  // Refuses without elevation, with a journal present, from a folder that is not a version
  // folder of the install folder, with a package that fails its manifest, or while another
  // update or recovery runs.
  static base::Result<std::unique_ptr<Update>> Begin(updateSystem sys = realUpdateSystem());

  ~Update() { Close(); }

  // The security check, the journal, then the stop of both services.
  base::Result<void> Stop();
  void SetLinked(bool linked);
  base::Result<void> Cut();
  base::Result<void> Commit();
  base::Result<void> Undo();
  // The security outcome: both services stopped and disabled, no journal left to put them back.
  base::Result<void> Disable();
  base::Result<void> Restore();
  // Tidies the install folder after Commit; the errors are warnings.
  std::vector<base::Error> Finish();
  void Close();

  const pkgmanifest::Carries& carries() const { return carries_; }
  const std::string& dir() const { return dir_; }

 private:
  Update(updateSystem sys, svcswitch::Switch sw, std::string dir, std::string root, updateLock lock,
         pkgmanifest::Carries carries);

  base::Result<void> check() const;
  base::Result<void> writeJournal(std::string_view phase) const;
  base::Result<void> removeJournal() const;
  base::Result<void> writeSecure() const;

  updateSystem sys_;
  svcswitch::Switch sw_;
  std::string dir_;
  std::string root_;
  std::optional<updateLock> lock_;
  pkgmanifest::Carries carries_;
};

// Finishes a transaction that a crash left behind; writes one line of outcome to out when it
// did something.
base::Result<void> Recover(std::ostream& out, const updateSystem& sys = realUpdateSystem());

// The check of a program that a service is pointed back at, and of the folders it lies in up to
// the install folder.
svcswitch::ProgramCheck previousProgramCheck(const updateSystem& sys);

}  // namespace velmora::connect
