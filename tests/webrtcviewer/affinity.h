// Keeps webrtcbin's streaming threads (the gst viewer's) on one processor. That stack hands every
// packet from thread to thread (the channel's source, the SCTP encoder, the DTLS encoder, the
// receiving queue); on one processor a hand-off is a plain switch instead of a wake-up sent to
// another processor, which costs most where the machine is virtual. direct_bench measured a
// quarter less of the stack's CPU per picture at 60/s and under half of it in bulk, with half
// again the bulk rate. The price: the stack's work is bounded by that one processor.
#pragma once

#include <atomic>

namespace velmora::webrtcviewer {

// The threads of one stack: the first to join picks the processor it runs on, the others follow.
class SharedProcessor {
 public:
  // Called on the joining thread itself. Best effort: a failure leaves the thread as it was.
  void Join();

 private:
  std::atomic<int> processor_{-1};
};

}  // namespace velmora::webrtcviewer
