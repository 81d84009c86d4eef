#include "cmd/velmora-connect/dispatch.h"

#include <ostream>

#include "cmd/velmora-connect/check.h"
#include "cmd/velmora-connect/checkscreen.h"
#include "cmd/velmora-connect/diagnose.h"
#include "cmd/velmora-connect/install.h"
#include "cmd/velmora-connect/join.h"
#include "cmd/velmora-connect/proxy.h"
#include "cmd/velmora-connect/recover.h"
#include "cmd/velmora-connect/run.h"
#include "cmd/velmora-connect/screenuse.h"
#include "cmd/velmora-connect/server.h"
#include "cmd/velmora-connect/startup.h"
#include "cmd/velmora-connect/status.h"
#include "cmd/velmora-connect/stop_context.h"
#include "cmd/velmora-connect/support.h"
#include "cmd/velmora-connect/switch_command.h"
#include "cmd/velmora-connect/unlink.h"

namespace velmora::connect {
namespace {

// One line per command word; a word whose handler is not built is not here.
constexpr Command kCommands[] = {
    {"run", run},
    {"version", version},
    {"screen-agent", screenAgent},
    {"screen-guard", screenGuard},
    {"server", server},
    {"screen", screenCommand},
    {"check", check, kStopNoQuit},
    {"support", supportSend, kStopNoQuit},
    {"startup", startup},
    {"unlink", unlink, kStopAll},
    {"proxy", proxy, kStopAll},
    {"join", join, kStopAll},
    {"status", status},
    {"diagnose", diagnose},
    {"check-screen", checkScreen},
    {"pause", pauseCommand},
    {"resume", resumeCommand},
    {"on", turnOn},
    {"off", turnOff},
    {"install", install},
    {"uninstall", uninstall},
    {"recover", recoverUpdate},
};

}  // namespace

std::span<const Command> commands() { return kCommands; }

int version(Args, app a) {
  *a.out << versionLine(a.version) << std::flush;
  return 0;
}

int screenAgent(Args, app a) {
  *a.errOut << "screen-agent is for Linux only\n" << std::flush;
  return 2;
}

int screenGuard(Args, app a) {
  *a.errOut << "screen-guard is for Linux only\n" << std::flush;
  return 2;
}

int runApp(Args args, const app& a) {
  const bool hold = !args.empty() && args.front() == "--hold";
  if (hold) args.erase(args.begin());
  // Also on the way out of a fault, so the window stays until it is read.
  struct Hold {
    const app& a;
    bool on;
    ~Hold() {
      if (on) holdWindow(a);
    }
  } const guard{a, hold};

  if (args.empty()) {
    *a.errOut << osText(usageText()) << std::flush;
    return 2;
  }
  const std::string& word = args.front();
  for (const Command& command : commands()) {
    if (command.word != word) continue;
    Args rest(args.begin() + 1, args.end());
    if (command.plain != nullptr) return command.plain(std::move(rest), a);
    return runWithStop(command.signals, [&](const base::Context& ctx) {
      return command.withContext(std::move(rest), a, ctx);
    });
  }
  *a.errOut << "unknown command " << quoteText(word) << "\n\n" << osText(usageText()) << std::flush;
  return 2;
}

}  // namespace velmora::connect
