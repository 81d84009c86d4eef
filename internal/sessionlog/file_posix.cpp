#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "internal/sessionlog/file_os.h"

namespace velmora::sessionlog::os {

namespace {

base::Error SystemError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

int Fd(std::intptr_t native) { return static_cast<int>(native); }

}  // namespace

LogHandle::LogHandle(LogHandle&& other) noexcept : native_(std::exchange(other.native_, kNone)) {}

LogHandle& LogHandle::operator=(LogHandle&& other) noexcept {
  if (this != &other) {
    (void)Close();
    native_ = std::exchange(other.native_, kNone);
  }
  return *this;
}

LogHandle::~LogHandle() { (void)Close(); }

LogHandle::Written LogHandle::Append(std::string_view bytes) {
  Written w;
  while (!bytes.empty()) {
    const ssize_t n = ::write(Fd(native_), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      w.result = base::Fail("write the log file: {}", std::strerror(errno));
      return w;
    }
    w.count += n;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return w;
}

base::Result<void> LogHandle::Close() {
  if (!IsOpen()) return {};
  // The descriptor is gone after close whatever it reports, so it is never closed twice.
  const int rc = ::close(Fd(std::exchange(native_, kNone)));
  if (rc != 0 && errno != EINTR) return base::Fail("close the log file: {}", std::strerror(errno));
  return {};
}

base::Result<Opened> OpenForAppend(const std::string& path) {
  // Non-blocking, so that a planted pipe without a reader cannot hang the open.
  const int fd = ::open(path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP)
      return base::Fail("{} is a link; a log file is never written through one", path);
    return base::Fail(SystemError("open", path, err));
  }
  LogHandle handle(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(SystemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail("{} is not a regular file", path);
  if (st.st_nlink != 1) {
    return base::Fail("{} has {} links; a log file must have exactly one", path, st.st_nlink);
  }
  if (::fchmod(fd, 0600) != 0) return base::Fail(SystemError("make private", path, errno));
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return base::Fail(SystemError("set up", path, errno));
  }
  return Opened{std::move(handle), static_cast<std::int64_t>(st.st_size)};
}

base::Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  const int err = errno;
  if (err == ENOENT) return base::Fail(ErrNotExist);
  return base::Fail("rename {} to {}: {}", from, to, std::strerror(err));
}

base::Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return base::Fail(SystemError("remove", path, errno));
}

}  // namespace velmora::sessionlog::os
