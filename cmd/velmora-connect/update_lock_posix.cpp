// update.lock on Linux: an exclusive flock taken without waiting stands for Windows' open with
// no sharing; it is tied to the open file, so it goes with the descriptor, also when the holder
// is killed.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "cmd/velmora-connect/update.h"
#include "internal/base/fd_posix.h"

namespace velmora::connect {

base::Result<updateLock> updateLock::acquire(const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.Get() < 0) {
    return base::Fail("the update lock: open {}: {}", path, std::strerror(errno));
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return base::Fail("the update lock: stat {}: {}", path, std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) return base::Fail("the update lock: {} is not a regular file", path);
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return base::Fail(ErrUpdateRunning);
    return base::Fail("the update lock: lock {}: {}", path, std::strerror(errno));
  }
  return updateLock(fd.Release());
}

updateLock::updateLock(updateLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

updateLock& updateLock::operator=(updateLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

void updateLock::release() {
  if (handle_ >= 0) ::close(static_cast<int>(std::exchange(handle_, -1)));
}

}  // namespace velmora::connect
