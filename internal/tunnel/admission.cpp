#include "internal/tunnel/admission.h"

#include "internal/tunnel/messages.h"
#include "internal/tunnel/screen.h"

namespace velmora::tunnel {

std::optional<std::string_view> refusal(const openFacts& f) {
  if (f.paused) return kRefusePaused;
  if (f.media) {
    if (f.chosen != kProtocolOwn) return kRefuseNotChosen;
    if (!f.haveHost || f.current != kProtocolOwn) return kRefuseScreenDown;
    return std::nullopt;
  }
  // With the own capture chosen but unanswered, a VNC open passes here and finds no target later.
  if (f.chosen == kProtocolOwn && f.current == kProtocolOwn) return kRefuseNotChosen;
  return std::nullopt;
}

bool openRate::openAllowed(std::chrono::steady_clock::time_point now) {
  while (!opens_.empty() && now - opens_.front() >= kOpenWindow) opens_.pop_front();
  if (opens_.size() >= kOpensPerWindow) return false;
  opens_.push_back(now);
  return true;
}

int pathCheck::check(bool pingFailed) {
  const int64_t count = pongs();
  if (pingFailed && count == last_) {
    ++misses;
  } else {
    misses = 0;
  }
  last_ = count;
  return misses;
}

bool pathCheck::moved() {
  const int64_t count = pongs();
  const bool changed = count != last_;
  last_ = count;
  return changed;
}

}  // namespace velmora::tunnel
