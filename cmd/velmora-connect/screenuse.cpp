#include "cmd/velmora-connect/screenuse.h"

#include <ostream>

#include "internal/screen/screen.h"
#include "internal/store/commands.h"
#include "internal/store/config.h"
#include "internal/store/config_lock.h"

namespace velmora::connect {
namespace {

int Usage(const app& a) {
  *a.errOut << "usage: " << store::Cmd("screen use <name>") << "\n" << std::flush;
  return 2;
}

int Fail(const app& a, std::string_view text) {
  *a.errOut << "error: " << text << "\n" << std::flush;
  return 1;
}

int screenUse(const Args& args, const app& a) {
  if (args.size() != 1) return Usage(a);
  const std::string& name = args[0];
  if (!screen::ValidChoice(name)) {
    std::string names;
    for (const std::string_view valid : screen::ChoiceNames()) {
      if (!names.empty()) names += ", ";
      names += valid;
    }
    *a.errOut << "error: " << quoteText(name)
              << " is not a name of a screen method or protocol. The valid names are: " << names
              << "\n"
              << std::flush;
    return 2;
  }
  if (!a.isRoot) {
    *a.errOut << "error: screen use needs administrator rights. Run: "
              << store::Cmd("screen use " + name) << "\n"
              << std::flush;
    return 1;
  }
  if (auto checked = a.layout.Check(); !checked) return Fail(a, checked.error().Message());
  // Held from the read to the write, so a change another command makes meanwhile is kept.
  auto lock = store::ConfigLock::Take(a.layout);
  if (!lock) return Fail(a, lock.error().Message());
  auto config = store::LoadConfig(a.layout);
  if (!config) return Fail(a, config.error().Message());
  if (!*config) {
    return Fail(a,
                "this computer is not linked yet; link it first (join), then choose the screen "
                "method.");
  }
  store::Config changed = **config;
  changed.Screen = name == "auto" ? std::string() : name;
  if (auto saved = store::SaveConfig(a.layout, changed); !saved) {
    return Fail(a, saved.error().Message());
  }
  if (name == "auto") {
    *a.out << "Auto: the screen method is chosen by score again.\n";
  } else {
    *a.out << "Screen: chosen by hand: " << name
           << ". If it cannot work on this computer, the screen does not open;\n"
           << "check-screen says why.\n";
  }
  *a.out << "The change applies once no screen session is open (a session in progress is not "
            "interrupted).\n"
         << "To see the choice: " << store::Cmd("check-screen") << "\n"
         << std::flush;
  return 0;
}

}  // namespace

int screenCommand(Args args, app a) {
  if (args.empty() || args[0] != "use") return Usage(a);
  return screenUse(Args(args.begin() + 1, args.end()), a);
}

}  // namespace velmora::connect
