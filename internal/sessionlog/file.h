// Log files that rotate by size, in the logs folder of the state folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sessionlog/file_os.h"

namespace velmora::sessionlog {

inline constexpr std::int64_t kDefaultLimit = 1048576;
inline constexpr int kDefaultKeep = 2;

// The logs folder inside the given state folder.
std::string LogsDir(std::string_view state_dir);

// Receives the one-line warning of a failed rotation.
using WarningSink = std::function<void(std::string_view)>;

struct FileOptions {
  std::int64_t limit = kDefaultLimit;  // bytes; a write that would pass it rotates first
  int keep = kDefaultKeep;             // older files kept as PATH.1 (newest) .. PATH.keep
  WarningSink warnings;                // standard error when empty
};

// A log file that rotates at a size limit. Each Write lands whole and is never interleaved with
// another, and a rotation never splits one.
class File {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A bare file name in the folder, rotated at 1 MiB with two older files kept.
  static base::Result<std::shared_ptr<File>> OpenNamed(std::string_view dir, std::string_view name);
  static base::Result<std::shared_ptr<File>> Open(std::string_view dir, std::string_view name,
                                                  FileOptions options);

  // Public for make_shared, but only Open can name a Key.
  File(Key, std::string path, FileOptions options);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Appends the bytes as one piece, rotating first when they would pass the limit. A failed
  // rotation loses nothing: writing goes on in the current file.
  base::Result<void> Write(std::string_view bytes);
  // A second Close does nothing; Write after Close fails.
  base::Result<void> Close();
  const std::string& Path() const { return path_; }

 private:
  base::Result<void> Reopen();
  base::Result<void> Rotate();

  std::mutex mu_;
  const std::string path_;
  const std::int64_t limit_;
  const int keep_;
  const WarningSink warnings_;
  os::LogHandle handle_;
  std::int64_t size_ = 0;
  bool warned_ = false;
  bool closed_ = false;
};

}  // namespace velmora::sessionlog
