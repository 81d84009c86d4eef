#include <time.h>

#include "internal/base/log.h"

namespace velmora::log {

std::chrono::seconds LocalOffset(std::chrono::system_clock::time_point time) {
  const time_t t = std::chrono::system_clock::to_time_t(time);
  struct tm local {};
  if (localtime_r(&t, &local) == nullptr) return std::chrono::seconds(0);
  return std::chrono::seconds(local.tm_gmtoff);
}

}  // namespace velmora::log
