#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "screen-helper/src/common/diagnostics.h"

namespace velmora::helper {

namespace {

void WriteWhole(int fd, std::string_view line) {
  std::string whole(line);
  whole += '\n';
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(fd, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // nowhere left to tell it
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
}

}  // namespace

void StandardErrorLog::WriteLine(std::string_view line) {
  static std::mutex standard_error;
  std::lock_guard lock(standard_error);
  WriteWhole(STDERR_FILENO, line);
}

void StandardOutput::WriteLine(std::string_view line) { WriteWhole(STDOUT_FILENO, line); }

}  // namespace velmora::helper
