// The switch of this computer: on, paused or off. config.json holds it as two booleans; the
// commands, status and the service speak of it in words.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/store/config.h"
#include "internal/store/summary.h"

namespace velmora::switchstate {

inline constexpr std::string_view kOn = "on";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kOff = "off";

inline const base::Error ErrTurnedOff("this computer is turned off");

// "off" when Off is set, else "paused" when Paused is set, else "on".
std::string_view Of(const store::Config& config);
// Paused exactly for "paused", Off exactly for "off"; every other field as it was.
void Apply(std::string_view word, store::Config& config);

// The switch after an action ("on", "off", "pause", "resume"). On an error the state comes back
// unchanged; pause and resume of "off" give "off" with ErrTurnedOff.
struct Step {
  std::string state;
  std::optional<base::Error> error;
};
Step Next(std::string_view state, std::string_view action);

// The switch as the state-folder summary shows it: none (known false) for a computer that is not
// set up, not linked, or has a problem. Nothing on this system tells whether someone is viewing.
struct Shown {
  std::string word;
  bool viewing = false;
  bool known = false;
};
Shown Now(const store::State& state);
// The status line of a switch word; empty for none.
std::string Line(const Shown& shown);

}  // namespace velmora::switchstate
