// Keys as folders: names escaped into folder names, one value file per folder replaced by rename
// under flock, the folder's owner and mode as the key's security.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/secret.h"
#include "internal/winacl/describe.h"
#include "internal/winreg/registry.h"

namespace velmora::winreg {
namespace {

using base::Fd;

constexpr const char* kValuesFile = ".values";
constexpr const char* kValuesNew = ".values.new";
constexpr std::size_t kMaxKeyName = 255;
// Far above what the connector writes; a larger file is taken for damage.
constexpr std::size_t kMaxValuesFile = 1 << 20;

std::atomic<void (*)(std::string_view)> change_hook{nullptr};

void BeforeChange(std::string_view step) {
  if (auto* hook = change_hook.load()) hook(step);
}

std::string Shown(std::string_view path) { return fmt::format("HKLM\\{}", path); }

base::Error OSError(std::string_view op, std::string_view path, int err) {
  if (err == ENOENT) return ErrNotFound;
  if (err == EACCES || err == EPERM) return ErrAccessDenied;
  return base::Error(fmt::format("{} {}: {}", op, Shown(path), std::strerror(err)));
}

// Folder names: "%", "/" and a leading "." are escaped, so no key collides with the value
// files and every name the system allows has a folder name.
std::string Escape(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '%' || c == '/' || (c == '.' && i == 0)) {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<std::string> Unescape(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '%') {
      out += name[i];
      continue;
    }
    if (i + 2 >= name.size()) return std::nullopt;
    const std::string_view hex = name.substr(i + 1, 2);
    if (hex == "25")
      out += '%';
    else if (hex == "2F")
      out += '/';
    else if (hex == "2E")
      out += '.';
    else
      return std::nullopt;
    i += 2;
  }
  // Only the one folder name that Escape gives stands for a key.
  if (Escape(out) != name) return std::nullopt;
  return out;
}

base::Result<std::vector<std::string>> SplitPath(std::string_view path) {
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find('\\', start);
    const std::string_view part =
        path.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part.size() > kMaxKeyName || part.find('\0') != std::string_view::npos) {
      return base::Fail("{} is not a key name", Shown(path));
    }
    if (Escape(part).size() > NAME_MAX) return base::Fail("{} is not a key name", Shown(path));
    parts.emplace_back(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return parts;
}

// The folder names in an open folder that stand for keys.
base::Result<std::vector<std::string>> Entries(int folder, std::string_view path) {
  const int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return base::Fail(OSError("list", path, errno));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    return base::Fail(OSError("list", path, err));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* d = ::readdir(dir)) {
    if (d->d_name[0] != '.') names.emplace_back(d->d_name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return base::Fail(OSError("list", path, err));
  return names;
}

// The folder name of the sub-key called name, if there is one.
base::Result<std::optional<std::string>> FindChild(int folder, std::string_view name,
                                                   std::string_view path) {
  const std::string exact = Escape(name);
  struct stat st {};
  if (::fstatat(folder, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return exact;
  }
  auto names = Entries(folder, path);
  if (!names) return base::Fail(names.error());
  for (const std::string& entry : *names) {
    const auto key = Unescape(entry);
    if (key && SameName(*key, name)) return entry;
  }
  return std::nullopt;
}

base::Result<Fd> OpenFolder(int parent, const std::string& entry, std::string_view path,
                            int flags = O_RDONLY) {
  Fd fd(::openat(parent, entry.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(OSError("open", path, errno));
  return fd;
}

base::Result<Fd> OpenRoot(const std::string& root) {
  Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0) return base::Fail(OSError("open", "", errno));
  return fd;
}

// Holds an exclusive flock on a folder.
class FolderLock {
 public:
  explicit FolderLock(int folder) : folder_(folder) {
    while (::flock(folder_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock() { ::flock(folder_, LOCK_UN); }

 private:
  int folder_;
};

bool MayWrite(int folder) {
  if (::geteuid() == 0) return true;
  struct stat st {};
  if (::fstat(folder, &st) != 0) return false;
  if (st.st_uid == ::geteuid()) return (st.st_mode & S_IWUSR) != 0;
  if (st.st_gid == ::getegid()) return (st.st_mode & S_IWGRP) != 0;
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
  if (!groups.empty() && ::getgroups(static_cast<int>(groups.size()), groups.data()) >= 0 &&
      std::ranges::find(groups, st.st_gid) != groups.end()) {
    return (st.st_mode & S_IWGRP) != 0;
  }
  return (st.st_mode & S_IWOTH) != 0;
}

base::Result<std::vector<Value>> ReadValues(int folder, std::string_view path) {
  Fd fd(::openat(folder, kValuesFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::vector<Value>{};
    return base::Fail(OSError("read the values of", path, errno));
  }
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(OSError("read the values of", path, errno));
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxValuesFile) {
      return base::Fail("the values of {} are damaged: the file is too large", Shown(path));
    }
  }
  auto values = detail::DecodeValues(text);
  base::Wipe(text);
  if (!values) return base::Fail("the values of {} are damaged: {}", Shown(path), values.error());
  return values;
}

base::Result<void> WriteAll(int fd, const std::string& text, std::string_view path) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(OSError("write the values of", path, errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Replaces the value file; the caller holds the folder's lock.
base::Result<void> ReplaceValues(int folder, const std::vector<Value>& values,
                                 std::string_view path) {
  std::string text = detail::EncodeValues(values);
  BeforeChange("values");
  Fd fd(::openat(folder, kValuesNew, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.Get() < 0) {
    base::Wipe(text);
    return base::Fail(OSError("write the values of", path, errno));
  }
  auto written = WriteAll(fd.Get(), text, path);
  base::Wipe(text);
  if (!written) return written;
  if (::fchmod(fd.Get(), 0644) != 0 || ::fsync(fd.Get()) != 0) {
    return base::Fail(OSError("write the values of", path, errno));
  }
  fd.Reset();
  if (::renameat(folder, kValuesNew, folder, kValuesFile) != 0) {
    return base::Fail(OSError("write the values of", path, errno));
  }
  ::fsync(folder);
  return {};
}

// Walks to the key of the given parts below the root; ErrNotFound when one is missing.
base::Result<Fd> Walk(const std::string& root, const std::vector<std::string>& parts,
                      std::string_view path) {
  auto folder = OpenRoot(root);
  if (!folder) return folder;
  Fd current = std::move(*folder);
  for (const std::string& part : parts) {
    auto entry = FindChild(current.Get(), part, path);
    if (!entry) return base::Fail(entry.error());
    if (!*entry) return base::Fail(ErrNotFound);
    auto next = OpenFolder(current.Get(), **entry, path);
    if (!next) return next;
    current = std::move(*next);
  }
  return current;
}

}  // namespace

base::Result<std::optional<Value>> Key::Get(std::string_view name) const {
  auto values = ReadValues(folder_.Get(), path_);
  if (!values) return base::Fail(values.error());
  for (Value& v : *values) {
    if (SameName(v.name, name)) return std::optional<Value>(std::move(v));
  }
  return std::optional<Value>();
}

base::Result<std::vector<Value>> Key::Values() const { return ReadValues(folder_.Get(), path_); }

base::Result<std::vector<std::string>> Key::SubKeys() const {
  auto entries = Entries(folder_.Get(), path_);
  if (!entries) return entries;
  std::vector<std::string> names;
  for (const std::string& entry : *entries) {
    if (auto name = Unescape(entry)) names.push_back(std::move(*name));
  }
  std::ranges::sort(names, [](const std::string& a, const std::string& b) {
    return std::ranges::lexicographical_compare(a, b, [](char x, char y) {
      return std::tolower(static_cast<unsigned char>(x)) <
             std::tolower(static_cast<unsigned char>(y));
    });
  });
  return names;
}

base::Result<void> Key::Set(const Value& value) {
  if (access_ != Access::kWrite) return base::Fail(ErrAccessDenied);
  FolderLock lock(folder_.Get());
  auto values = ReadValues(folder_.Get(), path_);
  if (!values) return base::Fail(values.error());
  const auto same =
      std::ranges::find_if(*values, [&](const Value& v) { return SameName(v.name, value.name); });
  if (same == values->end()) {
    values->push_back(value);
  } else {
    same->type = value.type;
    same->data = value.data;
  }
  auto replaced = ReplaceValues(folder_.Get(), *values, path_);
  for (Value& v : *values) base::Wipe(v.data);
  return replaced;
}

base::Result<void> Key::Delete(std::string_view name) {
  if (access_ != Access::kWrite) return base::Fail(ErrAccessDenied);
  FolderLock lock(folder_.Get());
  auto values = ReadValues(folder_.Get(), path_);
  if (!values) return base::Fail(values.error());
  const auto same =
      std::ranges::find_if(*values, [&](const Value& v) { return SameName(v.name, name); });
  if (same == values->end()) return base::Fail(ErrNotFound);
  values->erase(same);
  auto replaced = ReplaceValues(folder_.Get(), *values, path_);
  for (Value& v : *values) base::Wipe(v.data);
  return replaced;
}

base::Result<Key> Registry::Open(std::string_view path, Access access) const {
  auto parts = SplitPath(path);
  if (!parts) return base::Fail(parts.error());
  auto folder = Walk(root_, *parts, path);
  if (!folder) return base::Fail(folder.error());
  if (access == Access::kWrite && !MayWrite(folder->Get())) return base::Fail(ErrAccessDenied);
  return Key(std::move(*folder), std::string(path), access);
}

base::Result<Key> Registry::Create(std::string_view path, Access access) const {
  auto parts = SplitPath(path);
  if (!parts) return base::Fail(parts.error());
  std::error_code ec;
  if (!std::filesystem::is_directory(root_, ec)) {
    if (::geteuid() != 0) return base::Fail(ErrAccessDenied);
    BeforeChange("root");
    std::filesystem::create_directories(root_, ec);
    if (ec) return base::Fail("create {}: {}", root_, ec.message());
    ::chmod(root_.c_str(), 0755);
  }
  auto root = OpenRoot(root_);
  if (!root) return base::Fail(root.error());
  Fd current = std::move(*root);
  for (const std::string& part : *parts) {
    auto entry = FindChild(current.Get(), part, path);
    if (!entry) return base::Fail(entry.error());
    if (!*entry) {
      if (!MayWrite(current.Get())) return base::Fail(ErrAccessDenied);
      FolderLock lock(current.Get());
      // Another writer may have made it, in any letter case, while this one waited.
      entry = FindChild(current.Get(), part, path);
      if (!entry) return base::Fail(entry.error());
      if (!*entry) {
        const std::string name = Escape(part);
        BeforeChange("key");
        if (::mkdirat(current.Get(), name.c_str(), 0755) != 0) {
          return base::Fail(OSError("create", path, errno));
        }
        ::fchmodat(current.Get(), name.c_str(), 0755, 0);
        ::fsync(current.Get());
        *entry = name;
      }
    }
    auto next = OpenFolder(current.Get(), **entry, path);
    if (!next) return base::Fail(next.error());
    current = std::move(*next);
  }
  if (access == Access::kWrite && !MayWrite(current.Get())) return base::Fail(ErrAccessDenied);
  return Key(std::move(current), std::string(path), access);
}

base::Result<void> Registry::DeleteKey(std::string_view path) const {
  auto parts = SplitPath(path);
  if (!parts) return base::Fail(parts.error());
  if (parts->empty()) return base::Fail("the root key cannot be deleted");
  const std::string last = parts->back();
  parts->pop_back();
  auto parent = Walk(root_, *parts, path);
  if (!parent) return base::Fail(parent.error());
  if (!MayWrite(parent->Get())) return base::Fail(ErrAccessDenied);
  FolderLock parent_lock(parent->Get());
  auto entry = FindChild(parent->Get(), last, path);
  if (!entry) return base::Fail(entry.error());
  if (!*entry) return base::Fail(ErrNotFound);
  auto folder = OpenFolder(parent->Get(), **entry, path);
  if (!folder) return base::Fail(folder.error());
  FolderLock lock(folder->Get());
  auto children = Entries(folder->Get(), path);
  if (!children) return base::Fail(children.error());
  if (!children->empty()) return base::Fail(ErrHasSubKeys);
  BeforeChange("delete");
  for (const char* file : {kValuesNew, kValuesFile}) {
    if (::unlinkat(folder->Get(), file, 0) != 0 && errno != ENOENT) {
      return base::Fail(OSError("delete", path, errno));
    }
  }
  if (::unlinkat(parent->Get(), (*entry)->c_str(), AT_REMOVEDIR) != 0) {
    return base::Fail(OSError("delete", path, errno));
  }
  ::fsync(parent->Get());
  return {};
}

base::Result<winacl::Description> Registry::Security(std::string_view path) const {
  auto parts = SplitPath(path);
  if (!parts) return base::Fail(parts.error());
  if (parts->empty()) {
    auto root = OpenRoot(root_);
    if (!root) return base::Fail(root.error());
    return winacl::DescribeHandle(root->Get());
  }
  const std::string last = parts->back();
  parts->pop_back();
  auto parent = Walk(root_, *parts, path);
  if (!parent) return base::Fail(parent.error());
  auto entry = FindChild(parent->Get(), last, path);
  if (!entry) return base::Fail(entry.error());
  if (!*entry) return base::Fail(ErrNotFound);
  // Only the entry itself: its security can be read without the right to list it.
  auto folder = OpenFolder(parent->Get(), **entry, path, O_PATH);
  if (!folder) return base::Fail(folder.error());
  auto described = winacl::DescribeHandle(folder->Get());
  if (!described && base::Is(described.error(), winacl::ErrAccessDenied)) {
    return base::Fail(ErrAccessDenied);
  }
  return described;
}

base::Result<void> Registry::SetPrivate(std::string_view path) const {
  auto key = Open(path, Access::kRead);
  if (!key) return base::Fail(key.error());
  if (::geteuid() != 0) return base::Fail(ErrAccessDenied);
  BeforeChange("security");
  if (::fchown(key->folder_.Get(), 0, static_cast<gid_t>(-1)) != 0 ||
      ::fchmod(key->folder_.Get(), 0700) != 0) {
    return base::Fail(OSError("protect", path, errno));
  }
  return {};
}

ScopedChangeHook::ScopedChangeHook(void (*hook)(std::string_view step)) { change_hook = hook; }
ScopedChangeHook::~ScopedChangeHook() { change_hook = nullptr; }

}  // namespace velmora::winreg
