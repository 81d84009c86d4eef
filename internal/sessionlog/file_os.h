// The file-system steps of a log file, one implementation per platform.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::sessionlog::os {

// A rename or removal whose source is missing.
inline const base::Error ErrNotExist("the file does not exist");

// An open log file; closed when destroyed.
class LogHandle {
 public:
  LogHandle() = default;
  explicit LogHandle(std::intptr_t native) : native_(native) {}
  LogHandle(LogHandle&& other) noexcept;
  LogHandle& operator=(LogHandle&& other) noexcept;
  LogHandle(const LogHandle&) = delete;
  LogHandle& operator=(const LogHandle&) = delete;
  ~LogHandle();

  bool IsOpen() const { return native_ != kNone; }
  // Appends all the bytes; the count is what reached the file, also on failure.
  struct Written {
    std::int64_t count = 0;
    base::Result<void> result;
  };
  Written Append(std::string_view bytes);
  base::Result<void> Close();

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t native_ = kNone;
};

struct Opened {
  LogHandle handle;
  std::int64_t size = 0;
};

// Opens the path for appending, creating it private to the owner. A link is not followed, and
// anything but a regular file with a single link is refused, so that a planted name cannot make
// the program write into or rename another file.
base::Result<Opened> OpenForAppend(const std::string& path);

// Moves from over to, replacing it; ErrNotExist when from is missing.
base::Result<void> Rename(const std::string& from, const std::string& to);
// Removes the name itself (never what a link points to); a missing file is no error.
base::Result<void> Remove(const std::string& path);

}  // namespace velmora::sessionlog::os
