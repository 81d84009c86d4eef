#include "internal/tunnel/timings.h"

#include <array>
#include <string_view>
#include <utility>

namespace velmora::tunnel {

using std::chrono::seconds;

Timings DefaultTimings() {
  return Timings{
      .BackoffBase = seconds(1),
      .BackoffMax = seconds(60),
      .StableAfter = seconds(60),
      .UpdateRetry = seconds(3600),
      .Dead = seconds(60),
      .Handshake = seconds(15),
      .WriteTimeout = seconds(10),
      .ProbeEvery = seconds(60),
      .DialTarget = seconds(3),
      .StreamDial = seconds(10),
      .PathEvery = seconds(10),
      .PathTimeout = seconds(10),
      .PathMisses = 4,
      .StreamPing = seconds(10),
      .WriteBusy = seconds(20),
      .StreamDead = seconds(60),
      .CloseWait = seconds(2),
  };
}

base::Result<Timings> EffectiveTimings(const Timings& given) {
  if (given == Timings{}) return DefaultTimings();
  const std::array<std::pair<std::string_view, Duration>, 6> loops = {{
      {"ProbeEvery", given.ProbeEvery},
      {"PathEvery", given.PathEvery},
      {"StreamPing", given.StreamPing},
      {"BackoffBase", given.BackoffBase},
      {"BackoffMax", given.BackoffMax},
      {"UpdateRetry", given.UpdateRetry},
  }};
  for (const auto& [name, value] : loops) {
    if (value <= Duration::zero()) {
      return base::Fail("the tunnel's timing {} must be above zero", name);
    }
  }
  return given;
}

}  // namespace velmora::tunnel
