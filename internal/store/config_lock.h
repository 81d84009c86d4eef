// The advisory lock around every read-modify-write of config.json. Each writer replaces the
// whole file, so two of them interleaving (join saving the device id while pause flips the
// switch, say) would lose one change; holding this lock from the read to the write keeps both.
//
// The lock is taken on the state folder itself, so it needs no file of its own, and it is the
// kernel's: a holder that dies releases it. It is not re-entrant: a holder must not take it again
// (SetServer and Unlink take it themselves). Readers that change nothing take no lock.
#pragma once

#include <chrono>
#include <cstdint>

#include "internal/base/error.h"
#include "internal/store/layout.h"

namespace velmora::store {

inline const base::Error ErrConfigBusy(
    "config.json is being changed by another velmora-connect command; run this again when it "
    "has finished");

// Longer than any holder takes: a holder may stop the service (20 s at most) while it holds it.
inline constexpr std::chrono::milliseconds kConfigLockWait{30000};

class ConfigLock {
 public:
  // Waits up to wait for the lock; ErrConfigBusy when it stays taken, the open's failure when
  // the folder cannot be opened.
  static base::Result<ConfigLock> Take(const Layout& layout,
                                       std::chrono::milliseconds wait = kConfigLockWait);

  ConfigLock(ConfigLock&& other) noexcept;
  ConfigLock& operator=(ConfigLock&& other) noexcept;
  ConfigLock(const ConfigLock&) = delete;
  ConfigLock& operator=(const ConfigLock&) = delete;
  ~ConfigLock();

 private:
  explicit ConfigLock(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace velmora::store
