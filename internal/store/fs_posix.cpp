// The state folder's file-system steps on Linux: root owns the folder and its files, mode bits
// stand for the access list, and links are refused by lstat, O_NOFOLLOW and fstat.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include "internal/base/fd_posix.h"
#include "internal/store/errors.h"
#include "internal/store/fs.h"

namespace velmora::store::fs {
namespace {

using base::Fd;

base::Error OSError(std::string_view op, std::string_view path, int err) {
  std::string message = fmt::format("{} {}: {}", op, path, std::strerror(err));
  switch (err) {
    case ENOENT:
      return base::Error::Wrapping(std::move(message), {ErrNotExist});
    case EACCES:
    case EPERM:
      return base::Error::Wrapping(std::move(message), {ErrPermission});
    case EEXIST:
      return base::Error::Wrapping(std::move(message), {ErrExist});
    default:
      return base::Error(std::move(message));
  }
}

Entry FromStat(const struct stat& st) {
  const auto modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return {.folder = S_ISDIR(st.st_mode),
          .regular = S_ISREG(st.st_mode),
          .link = S_ISLNK(st.st_mode),
          .size = static_cast<std::uint64_t>(st.st_size),
          .device = static_cast<std::uint64_t>(st.st_dev),
          .inode = static_cast<std::uint64_t>(st.st_ino),
          .links = static_cast<std::uint64_t>(st.st_nlink),
          .modified = modified};
}

// The names in the open folder, without "." and "..".
base::Result<std::vector<std::string>> Names(int dir_fd, const std::string& path) {
  const int dup_fd = ::dup(dir_fd);
  if (dup_fd < 0) return base::Fail(OSError("open", path, errno));
  DIR* dir = ::fdopendir(dup_fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dup_fd);
    return base::Fail(OSError("open", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int read_err = errno;
  ::closedir(dir);
  if (read_err != 0) return base::Fail(OSError("read", path, read_err));
  return names;
}

// Removes everything inside the open folder; entries are unlinked by name, so a link is removed
// itself, and a folder is entered only through O_NOFOLLOW.
base::Result<void> RemoveContents(int dir_fd, const std::string& path) {
  const auto names = Names(dir_fd, path);
  if (!names) return base::Fail(names.error());
  std::optional<base::Error> first;
  for (const std::string& name : *names) {
    const std::string child = path + "/" + name;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR) {
      if (!first) first = OSError("remove", child, errno);
      continue;
    }
    const Fd sub(
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY));
    if (sub.Get() < 0) {
      if (!first) first = OSError("open", child, errno);
      continue;
    }
    if (auto inner = RemoveContents(sub.Get(), child); !inner) {
      if (!first) first = inner.error();
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !first) {
      first = OSError("remove", child, errno);
    }
  }
  if (first) return base::Fail(*first);
  return {};
}

}  // namespace

base::Result<Entry> Lstat(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(OSError("lstat", path, errno));
  return FromStat(st);
}

base::Result<File> File::OpenNoFollow(const std::string& path) {
  if (const auto& hook = detail::CurrentHooks().before_open) hook(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) {
      return base::Fail(
          base::Error::Wrapping(fmt::format("open {}: {}", path, ErrLinkPoint), {ErrLinkPoint}));
    }
    return base::Fail(OSError("open", path, err));
  }
  return File(fd, path);
}

base::Result<File> File::CreateExclusive(const std::string& path) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(OSError("open", path, errno));
  return File(fd, path);
}

base::Result<File> File::CreateUnnamed(const std::string& dir, std::string label) {
  if (detail::CurrentHooks().no_unnamed_files) {
    return base::Fail(base::Error::Wrapping(fmt::format("open {}: {}", label, ErrNotSupported),
                                            {ErrNotSupported}));
  }
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) {
    const int err = errno;
    // Kernels and file systems without such files answer one of these.
    if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
      return base::Fail(base::Error::Wrapping(fmt::format("open {}: {}", label, ErrNotSupported),
                                              {ErrNotSupported}));
    }
    return base::Fail(OSError("open", label, err));
  }
  return File(fd, std::move(label));
}

File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), path_(std::move(other.path_)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)Close();
    handle_ = std::exchange(other.handle_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

File::~File() { (void)Close(); }

base::Result<Entry> File::Stat() const {
  struct stat st {};
  if (::fstat(static_cast<int>(handle_), &st) != 0) {
    return base::Fail(OSError("fstat", path_, errno));
  }
  return FromStat(st);
}

base::Result<winacl::Description> File::Describe() const { return winacl::DescribeHandle(handle_); }

base::Result<std::size_t> File::Read(std::span<std::uint8_t> out) {
  for (;;) {
    const ssize_t n = ::read(static_cast<int>(handle_), out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return base::Fail(OSError("read", path_, errno));
  }
}

base::Result<void> File::WriteAll(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(OSError("write", path_, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

base::Result<void> File::MakeOwnerOnly() {
  if (::fchmod(static_cast<int>(handle_), 0600) != 0) {
    return base::Fail(OSError("chmod", path_, errno));
  }
  return {};
}

base::Result<void> File::SetAdministratorsOwner() {
  // On the open file: a name swapped meanwhile must not get the new owner.
  if (::fchown(static_cast<int>(handle_), 0, static_cast<gid_t>(-1)) != 0) {
    return base::Fail(OSError("chown", path_, errno));
  }
  return {};
}

base::Result<void> File::Sync() {
  if (::fsync(static_cast<int>(handle_)) != 0) return base::Fail(OSError("sync", path_, errno));
  return {};
}

base::Result<void> File::LinkAs(const std::string& path) {
  // Through /proc, as linking by the descriptor itself would need a capability of its own.
  const std::string self = fmt::format("/proc/self/fd/{}", handle_);
  if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return base::Fail(OSError(fmt::format("link {}", path_), path, errno));
  }
  return {};
}

base::Result<void> File::Close() {
  if (handle_ < 0) return {};
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) != 0 && errno != EINTR) return base::Fail(OSError("close", path_, errno));
  return {};
}

base::Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(OSError(fmt::format("rename {}", from), to, errno));
  }
  return {};
}

base::Result<void> RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    return base::Fail(OSError(fmt::format("rename {}", from), to, errno));
  }
  return {};
}

base::Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(OSError("remove", path, errno));
  return {};
}

base::Result<void> SyncDir(const std::string& path) {
  const Fd dir(
      ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC));
  if (dir.Get() < 0) return base::Fail(OSError("open", path, errno));
  if (const auto& hook = detail::CurrentHooks().sync_dir) return hook(path);
  if (::fsync(dir.Get()) != 0) return base::Fail(OSError("sync", path, errno));
  return {};
}

base::Result<void> MakePrivateDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return base::Fail(OSError("mkdir", path, errno));
  return {};
}

base::Result<void> RemoveTree(const std::string& path) {
  const Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (dir.Get() < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    // A link or a file where the folder should be: remove that entry itself.
    if (err == ELOOP || err == ENOTDIR) {
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return base::Fail(OSError("remove", path, errno));
      }
      return {};
    }
    return base::Fail(OSError("open", path, err));
  }
  if (auto ok = RemoveContents(dir.Get(), path); !ok) return ok;
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(OSError("remove", path, errno));
  }
  return {};
}

base::Result<std::vector<std::string>> List(const std::string& dir) {
  const Fd fd(::open(dir.empty() ? "." : dir.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(OSError("open", dir, errno));
  return Names(fd.Get(), dir);
}

std::uint64_t RandomNumber() {
  std::uint64_t n = 0;
  if (::getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    // The name is created exclusively, so a weak number only costs another try.
    static std::atomic<std::uint64_t> counter{0};
    n = (static_cast<std::uint64_t>(::getpid()) << 32) ^
        static_cast<std::uint64_t>(::time(nullptr)) ^ counter.fetch_add(1) * 7919u;
  }
  return n;
}

std::string SystemStateDir() { return "/var/lib/velmora-connect"; }

}  // namespace velmora::store::fs
