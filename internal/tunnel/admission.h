// The small rules of admission and liveness: the refusal of an "open", the stream slots, the rate
// of opens on one control connection, and the count of missed pongs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>

namespace velmora::tunnel {

inline constexpr int kStreamSlots = 4;
inline constexpr int kOpensPerWindow = 20;
inline constexpr std::chrono::seconds kOpenWindow{10};

// What an "open" is judged by, read when it arrives.
struct openFacts {
  bool paused = false;
  bool media = false;        // the open names the kind "screen/1"
  std::string_view chosen;   // protocol of the chosen screen
  std::string_view current;  // protocol of the screen this connection may serve
  bool haveHost = false;     // a screen-session host is given
};

// The refusal word, or none when the open may take a slot.
std::optional<std::string_view> refusal(const openFacts& f);

// At most 20 opens accepted in any 10 seconds; the 21st is refused (and not recorded).
class openRate {
 public:
  bool openAllowed(std::chrono::steady_clock::time_point now);

 private:
  std::deque<std::chrono::steady_clock::time_point> opens_;
};

// Pongs counted on one connection and the checks that failed in a row. pong() may come from any
// task; check() from one task only.
class pathCheck {
 public:
  void pong() { pongs_.fetch_add(1, std::memory_order_relaxed); }
  int64_t pongs() const { return pongs_.load(std::memory_order_relaxed); }

  // A failed ping with no pong since the previous check is one more miss; anything else resets.
  int check(bool pingFailed);

  // The stream's form: moved is whether the count changed since the last look (stored then).
  bool moved();
  int misses = 0;

 private:
  std::atomic<int64_t> pongs_{0};
  int64_t last_ = 0;
};

}  // namespace velmora::tunnel
