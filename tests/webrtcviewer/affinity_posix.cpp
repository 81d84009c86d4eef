#include <sched.h>

#include "tests/webrtcviewer/affinity.h"

namespace velmora::webrtcviewer {

void SharedProcessor::Join() {
  int want = processor_.load();
  if (want < 0) {
    const int here = sched_getcpu();
    if (here < 0) return;
    // Another thread may have picked one meanwhile: theirs holds.
    if (!processor_.compare_exchange_strong(want, here)) {
      want = processor_.load();
    } else {
      want = here;
    }
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(want, &set);
  (void)sched_setaffinity(0, sizeof set, &set);
}

}  // namespace velmora::webrtcviewer
