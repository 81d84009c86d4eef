// The tunnel's time settings: one fixed default record, or a whole record given by the caller.
#pragma once

#include <chrono>

#include "internal/base/error.h"

namespace velmora::tunnel {

using Duration = std::chrono::nanoseconds;

struct Timings {
  Duration BackoffBase{};
  Duration BackoffMax{};
  Duration StableAfter{};
  Duration UpdateRetry{};
  Duration Dead{};
  Duration Handshake{};
  Duration WriteTimeout{};
  Duration ProbeEvery{};
  Duration DialTarget{};
  Duration StreamDial{};
  Duration PathEvery{};
  Duration PathTimeout{};
  int PathMisses = 0;  // a count, not a duration
  Duration StreamPing{};
  Duration WriteBusy{};
  Duration StreamDead{};
  Duration CloseWait{};

  bool operator==(const Timings&) const = default;

  // PathMisses, or 1 when that is 0 or less.
  int misses() const { return PathMisses > 0 ? PathMisses : 1; }
};

Timings DefaultTimings();

// The record in force: the defaults for an all-zero record, else the record as given. A given
// record whose periods or back-off waits are not positive is refused: a ticker of period zero, or
// a back-off that never grows above zero, would spin.
base::Result<Timings> EffectiveTimings(const Timings& given);

}  // namespace velmora::tunnel
