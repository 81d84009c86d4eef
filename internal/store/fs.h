// The file-system steps under the state folder's operations, one platform file each.
//
// Failures read "<step> <path>: <cause>" and wrap ErrNotExist, ErrPermission or ErrExist where
// the cause is one of those, so the shared code can tell them apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/winacl/acl.h"
#include "internal/winacl/describe.h"

namespace velmora::store::fs {

inline const base::Error ErrNotExist("file does not exist");
inline const base::Error ErrPermission("permission denied");
inline const base::Error ErrExist("file already exists");
inline const base::Error ErrNotSupported("not supported by this file system");

// A directory entry as found, never through a link.
struct Entry {
  bool folder = false;
  bool regular = false;  // a plain file: no folder, link, device or pipe
  bool link = false;     // a symbolic link or any other reparse point
  std::uint64_t size = 0;
  std::uint64_t device = 0;  // with inode, which file this is
  std::uint64_t inode = 0;
  std::uint64_t links = 1;  // the names the file has
  std::chrono::system_clock::time_point modified;
};

// The entry at path itself; a final link is not followed.
base::Result<Entry> Lstat(const std::string& path);

// An open file, closed when it goes.
class File {
 public:
  // For reading; a final link is refused with store::ErrLinkPoint and never followed, and a
  // pipe or device never blocks the open.
  static base::Result<File> OpenNoFollow(const std::string& path);
  // A new file for writing, readable and writable by its owner only; an existing name fails
  // with ErrExist.
  static base::Result<File> CreateExclusive(const std::string& path);
  // A new file in dir for writing, readable and writable by its owner only, that has no name
  // until LinkAs gives it one: a writer killed before then leaves nothing behind. Failures
  // name label. ErrNotSupported where the file system has no such files.
  static base::Result<File> CreateUnnamed(const std::string& dir, std::string label);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  base::Result<Entry> Stat() const;
  base::Result<winacl::Description> Describe() const;
  // Up to out.size() bytes; 0 at the end of the file.
  base::Result<std::size_t> Read(std::span<std::uint8_t> out);
  base::Result<void> WriteAll(std::span<const std::uint8_t> data);
  // Read and write for the owner only (on Windows: not read-only).
  base::Result<void> MakeOwnerOnly();
  // The owner of a state file: root here, Administrators on Windows.
  base::Result<void> SetAdministratorsOwner();
  base::Result<void> Sync();
  // Gives the open file the name path; an existing name fails with ErrExist and is kept.
  base::Result<void> LinkAs(const std::string& path);
  base::Result<void> Close();

 private:
  File(std::intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;
  std::string path_;
};

// Replaces to with from in one step.
base::Result<void> Rename(const std::string& from, const std::string& to);
// Moves from to the name to, in one step, only where that name is free; an existing name fails
// with ErrExist and is kept.
base::Result<void> RenameNoReplace(const std::string& from, const std::string& to);
// Removes one file (or empty folder entry); a link is removed itself.
base::Result<void> Remove(const std::string& path);
// Flushes a folder's entries, so a rename in it survives a crash.
base::Result<void> SyncDir(const std::string& path);
// Makes the last part of path as a folder that only SYSTEM and Administrators may use.
base::Result<void> MakePrivateDir(const std::string& path);
// Removes path and all below it; links inside are removed, never followed. Missing: no error.
base::Result<void> RemoveTree(const std::string& path);
// The names of the entries in a folder, without "." and "..".
base::Result<std::vector<std::string>> List(const std::string& dir);
// A random number for temporary names.
std::uint64_t RandomNumber();
// Where the state folder lives on this system.
std::string SystemStateDir();

// Seams for tests, so that a race or a failure can be made to happen at one step. The program
// never sets them; a test sets them for its own scope, one ScopedHooks at a time.
struct Hooks {
  // Runs just before File::OpenNoFollow opens the path.
  std::function<void(const std::string& path)> before_open;
  // Runs in place of SyncDir's flush of the folder at path.
  std::function<base::Result<void>(const std::string& path)> sync_dir;
  // Runs after each step of an atomic write with the step's name, so that a test can kill the
  // writer between two steps.
  std::function<void(std::string_view step)> after_step;
  // File::CreateUnnamed answers ErrNotSupported, as on a file system without such files.
  bool no_unnamed_files = false;
};
class ScopedHooks {
 public:
  explicit ScopedHooks(Hooks hooks);
  ScopedHooks(const ScopedHooks&) = delete;
  ScopedHooks& operator=(const ScopedHooks&) = delete;
  ~ScopedHooks();
};

namespace detail {
// The hooks in force; empty ones when no test set any.
const Hooks& CurrentHooks();
}  // namespace detail

}  // namespace velmora::store::fs
