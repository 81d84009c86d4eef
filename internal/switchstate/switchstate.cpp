#include "internal/switchstate/switchstate.h"

#include <fmt/format.h>

#include "internal/base/encoding.h"

namespace velmora::switchstate {

std::string_view Of(const store::Config& config) {
  if (config.Off) return kOff;
  if (config.Paused) return kPaused;
  return kOn;
}

void Apply(std::string_view word, store::Config& config) {
  config.Paused = word == kPaused;
  config.Off = word == kOff;
}

Step Next(std::string_view state, std::string_view action) {
  if (state != kOn && state != kPaused && state != kOff) {
    return {std::string(state), base::Error(fmt::format("unknown state {}", base::Quoted(state)))};
  }
  if (action == "on") return {std::string(kOn), std::nullopt};
  if (action == "off") return {std::string(kOff), std::nullopt};
  if (action != "pause" && action != "resume") {
    return {std::string(state),
            base::Error(fmt::format("unknown action {}", base::Quoted(action)))};
  }
  if (state == kOff) return {std::string(kOff), ErrTurnedOff};
  return {std::string(action == "pause" ? kPaused : kOn), std::nullopt};
}

Shown Now(const store::State& state) {
  if (state.NotSetUp || !state.Problem.empty() || !state.Linked) return {};
  const std::string_view word = state.Off ? kOff : state.Paused ? kPaused : kOn;
  return {std::string(word), false, true};
}

std::string Line(const Shown& shown) {
  if (!shown.known) return {};
  if (shown.word == kOff)
    return "off (turned off on this device; the panel shows the computer offline)";
  if (shown.word == kPaused) return "paused (connected; the screen cannot be opened)";
  return "on";
}

}  // namespace velmora::switchstate
