#include "cmd/velmora-connect/switch_command.h"

#include <fmt/format.h>

#include <ostream>

#include "internal/store/commands.h"
#include "internal/store/config.h"
#include "internal/store/config_lock.h"
#include "internal/switchstate/switchstate.h"

namespace velmora::connect {
namespace {

void fail(const app& a, std::string_view message) {
  *a.errOut << "error: " << message << "\n" << std::flush;
}

}  // namespace

int pauseCommand(Args args, app a) { return setSwitch("pause", args, a); }
int resumeCommand(Args args, app a) { return setSwitch("resume", args, a); }
int turnOn(Args args, app a) { return setSwitch("on", args, a); }
int turnOff(Args args, app a) { return setSwitch("off", args, a); }

int setSwitch(std::string_view word, const Args& args, const app& a) {
  if (!args.empty()) {
    *a.errOut << "usage: velmora-connect " << word << "\n" << std::flush;
    return 2;
  }
  if (word == "on" || word == "off") {
    fail(a, fmt::format("{} is for macOS and Linux. To stop the screen from being opened here, "
                        "use: {}",
                        word, store::Cmd("pause")));
    return 2;
  }
  if (!a.isRoot) {
    fail(a, fmt::format("{} needs administrator rights. Run: {}", word, store::Cmd(word)));
    return 1;
  }
  return setSwitchAsRoot(word, a);
}

int setSwitchAsRoot(std::string_view word, const app& a) {
  if (auto checked = a.layout.Check(); !checked) {
    fail(a, checked.error().Message());
    return 1;
  }
  // From the read to the write: a concurrent join or change of server keeps its change.
  auto lock = store::ConfigLock::Take(a.layout);
  if (!lock) {
    fail(a, lock.error().Message());
    return 1;
  }
  auto loaded = store::LoadConfig(a.layout);
  if (!loaded) {
    fail(a, loaded.error().Message());
    return 1;
  }
  if (!*loaded) {
    fail(a, "this computer is not linked yet; there is nothing to change.");
    return 1;
  }
  store::Config config = std::move(**loaded);
  const std::string_view current = switchstate::Of(config);
  const switchstate::Step next = switchstate::Next(current, word);
  if (next.error) {
    if (base::Is(*next.error, switchstate::ErrTurnedOff)) {
      // No command turns it on here: the off state is only written by hand.
      fail(a, fmt::format("this computer is turned off, so there is nothing to {}. To turn it on, "
                          "set \"off\" to false in {} as an administrator.",
                          word, a.layout.Path(store::kConfigFile.name)));
    } else {
      fail(a, next.error->Message());
    }
    return 1;
  }
  if (next.state != current) {
    switchstate::Apply(next.state, config);
    if (auto saved = store::SaveConfig(a.layout, config); !saved) {
      fail(a, saved.error().Message());
      return 1;
    }
  }
  sayState(word, next.state, a);
  return 0;
}

void sayState(std::string_view word, std::string_view now, const app& a) {
  if (now == switchstate::kPaused) {
    *a.out << "Paused. The screen of this computer cannot be opened from the panel, and open "
              "sessions\n"
           << "are closed within a few seconds. To allow it again, run: " << store::Cmd("resume")
           << "\n"
           << std::flush;
  } else if (now == switchstate::kOn && word == "resume") {
    *a.out << "Resumed. The screen of this computer can be opened from the panel again.\n"
           << std::flush;
  }
}

switchShown switchNow(const app&, const store::State& state) {
  const switchstate::Shown shown = switchstate::Now(state);
  return {shown.word, shown.viewing, shown.known};
}

std::string switchLine(const app&, const store::State& state) {
  return switchstate::Line(switchstate::Now(state));
}

}  // namespace velmora::connect
