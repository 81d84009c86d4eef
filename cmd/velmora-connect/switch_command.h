// pause and resume: the switch in config.json that keeps the panel from opening this computer's
// screen; on and off, which this system does not offer; and the switch as status shows it.
#pragma once

#include <string>
#include <string_view>

#include "cmd/velmora-connect/app.h"
#include "cmd/velmora-connect/dispatch.h"
#include "internal/store/summary.h"

namespace velmora::connect {

// The dispatch's handlers; each is setSwitch with its word.
int pauseCommand(Args args, app a);
int resumeCommand(Args args, app a);
int turnOn(Args args, app a);
int turnOff(Args args, app a);

int setSwitch(std::string_view word, const Args& args, const app& a);
// The change itself, for an elevated process.
int setSwitchAsRoot(std::string_view word, const app& a);
void sayState(std::string_view word, std::string_view now, const app& a);

struct switchShown {
  std::string word;
  bool viewing = false;
  bool known = false;
};
switchShown switchNow(const app& a, const store::State& state);
std::string switchLine(const app& a, const store::State& state);

}  // namespace velmora::connect
