// The state folder: where it is, how it is checked and kept private, and how its files are read
// and written.
//
// Private files, the API every state file goes through:
//   layout.Read(kConfigFile)          the file's bytes, or none when it is missing; the file must
//                                     be a private regular file within its size limit
//   layout.Write(kConfigFile, data)   replaces the file atomically (temporary file in the folder,
//                                     flushed, renamed over, folder flushed); a failure leaves
//                                     the old content and no temporary file
//   layout.WriteNew(kKeyFile, data)   the same, but only where the name is free (ErrHasKey)
//   layout.Remove(kKeyFile)           deletes the file; a missing one is no error
// Temporary files that killed writes of a file left behind go when the file is written (those
// older than kStaleTempAge; all of them for a file that holds a secret) or deleted (all). A
// secret file found with a second name that is its own temporary (a writer killed as it
// published) loses that name on its next read or check.
// Write and WriteNew first check the folder (checkDir); readPrivate and writeAtomic are the bare
// steps on a full path. Failures of a write come back for the caller to wrap with its own line.
// Bytes read come back in a Secret, which wipes them when it goes.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/secret.h"
#include "internal/store/commands.h"
#include "internal/store/errors.h"

namespace velmora::store {

// A file the state folder may hold, and the most that a read of it takes.
struct StateFile {
  std::string_view name;
  std::size_t limit;
  // It holds a secret, so a second name for it (a hard link elsewhere) is refused.
  bool secret = false;
};

inline constexpr StateFile kConfigFile{"config.json", 16384};
inline constexpr StateFile kStateFile{"state.json", 1024};
inline constexpr StateFile kKeyFile{"device.key", 64, true};
inline constexpr StateFile kScreenKeyFile{"screen.key", 65, true};
inline constexpr StateFile kProxyFile{"proxy.url", 1025, true};
inline constexpr std::array<StateFile, 3> kSecretFiles = {kKeyFile, kScreenKeyFile, kProxyFile};
// Never written by this system: deleted on unlink.
inline constexpr std::string_view kAccountFileName = "account.json";
inline constexpr std::string_view kLogsDirName = "logs";

// The files Check examines, in its order.
inline constexpr std::array<std::string_view, 8> kCheckedNames = {
    "config.json", "device.key", "screen.key",          "state.json",
    "rdp.port",    "agent.key",  "screen-measure.json", "proxy.url"};

// A temporary file of an atomic write this old is taken for one whose writer died.
inline constexpr std::chrono::minutes kStaleTempAge{10};

// The full path of the state folder on this system, fixed when the program starts.
const std::string& DefaultDir();

// The state folder, passed by value to every operation on it.
struct Layout {
  std::string Dir;
  // Owner ids for systems with numeric owners; always zero here and never acted on.
  struct {
    std::uint32_t UID = 0;
    std::uint32_t GID = 0;
  } Owner;
  // Always empty here and never used.
  std::string LockDir;
  // Where a write that took effect tells what it could not finish (a folder that could not be
  // flushed); nowhere unless the program sets it.
  log::Logger Log = log::Logger::Discard();

  // Dir joined with a name of the folder.
  std::string Path(std::string_view name) const;

  // Creates the folder, private to SYSTEM and Administrators; an existing folder is checked,
  // never repaired.
  base::Result<void> CreatePrivateDir() const;
  // The folder and each known file in it, a secret file with exactly one name: ErrNotSetUp when
  // the folder is missing, else a text that names the problem and its fix.
  base::Result<void> Check() const;
  // The short check before every save: the folder exists, is no link and is private.
  base::Result<void> checkDir() const;
  // The folder with everything in it; links inside are removed, never followed. A missing
  // folder is no error.
  base::Result<void> RemoveDir() const;

  // The bounded private read of one file of the folder; none when it is missing. A file that
  // holds a secret must have exactly one name.
  base::Result<std::optional<base::Secret>> readPrivate(const std::string& path, std::size_t limit,
                                                        bool secret = false) const;
  // The atomic write of one file of the folder; with create_only only where the name is free.
  // Failures come back unchanged for the caller to wrap, the name taken as ErrHasKey. A secret
  // is written so that no killed write leaves it in a temporary file past the next write.
  base::Result<void> writeAtomic(const std::string& path, std::span<const std::uint8_t> data,
                                 bool create_only, bool secret = false) const;

  base::Result<std::optional<base::Secret>> Read(const StateFile& file) const;
  base::Result<void> Write(const StateFile& file, std::span<const std::uint8_t> data) const;
  base::Result<void> Write(const StateFile& file, std::string_view data) const;
  base::Result<void> WriteNew(const StateFile& file, std::span<const std::uint8_t> data) const;
  base::Result<void> Remove(std::string_view name) const;
  base::Result<void> Remove(const StateFile& file) const { return Remove(file.name); }
};

// The atomic write for a file anywhere; never create-only.
base::Result<void> WriteFileAtomic(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace velmora::store
