#include <pthread.h>

#include <string>

#include "screen-helper/src/backend/thread_name.h"

namespace velmora::helper::backend {

void SetCurrentThreadName(std::string_view name) {
  // Linux keeps 15 bytes and the terminating zero.
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace velmora::helper::backend
