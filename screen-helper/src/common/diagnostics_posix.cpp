#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "screen-helper/src/common/diagnostics.h"

namespace velmora::helper {

void StandardErrorLog::WriteLine(std::string_view line) {
  static std::mutex standard_error;
  std::string whole(line);
  whole += '\n';
  std::lock_guard lock(standard_error);
  std::string_view rest = whole;
  while (!rest.empty()) {
    const ssize_t wrote = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;  // nowhere left to tell it
    rest.remove_prefix(static_cast<size_t>(wrote));
  }
}

}  // namespace velmora::helper
