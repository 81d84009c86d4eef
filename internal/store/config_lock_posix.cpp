// The lock as flock(2) on the state folder's descriptor.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "internal/store/config_lock.h"

namespace velmora::store {

base::Result<ConfigLock> ConfigLock::Take(const Layout& layout, std::chrono::milliseconds wait) {
  const int fd = ::open(layout.Dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return base::Fail("lock {}: {}", layout.Dir, base::Error(std::strerror(errno)));
  }
  ConfigLock lock(fd);
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) {
      return base::Fail("lock {}: {}", layout.Dir, base::Error(std::strerror(errno)));
    }
    if (std::chrono::steady_clock::now() >= until) return base::Fail(ErrConfigBusy);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ConfigLock::ConfigLock(ConfigLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

ConfigLock& ConfigLock::operator=(ConfigLock&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

// Closing the only descriptor of the open folder releases the lock.
ConfigLock::~ConfigLock() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

}  // namespace velmora::store
