#include "cmd/velmora-connect/server.h"

#include <ostream>

#include "cmd/velmora-connect/reach.h"
#include "internal/store/commands.h"
#include "internal/store/link_change.h"
#include "internal/store/summary.h"

namespace velmora::connect {
namespace {

int Usage(const app& a) {
  *a.errOut << "usage:\n"
               "  velmora-connect server show\n"
               "  velmora-connect server set <https://your.server>\n"
            << std::flush;
  return 2;
}

std::string describeServer(const store::State& state) {
  if (state.Server.empty()) return "none (this build has no default server)";
  return state.Server + " (" + state.ServerSource + ")";
}

int Show(const app& a) {
  const store::State state = store::Inspect(a.layout, a.def);
  if (!state.Problem.empty()) {
    *a.errOut << "error: " << state.Problem << "\nnext: " << state.NextStep << "\n" << std::flush;
    return 1;
  }
  *a.out << "server: " << describeServer(state) << "\n";
  if (state.NotSetUp) *a.out << "next: " << state.NextStep << "\n";
  *a.out << std::flush;
  return 0;
}

int Set(const std::string& url, const app& a) {
  if (!a.isRoot) {
    *a.errOut << "error: changing the server needs administrator rights. "
              << runAsAdmin("server set <https://your.server>") << "\n"
              << std::flush;
    return 1;
  }
  const auto change = store::SetServer(a.layout, url, a.stopService, a.def);
  if (!change) {
    *a.errOut << "error: " << change.error().Message() << "\n" << std::flush;
    return 1;
  }
  if (!change->changed) {
    *a.out << "This computer already uses " << change->server << ". Nothing changed.\n"
           << std::flush;
    return 0;
  }
  if (a.makeScreenPassword) {
    if (auto made = a.makeScreenPassword(); !made) {
      *a.errOut << "error: the server is set, but a new screen password could not be made: "
                << made.error().Message() << "\n"
                << std::flush;
      return 1;
    }
  }
  *a.out << "Server set to " << change->server << ".\n"
         << "The service was stopped (if it is installed).\n";
  if (change->had_key) {
    *a.out << "The key of the old server was deleted. It is not sent to the new server.\n";
  }
  *a.out << "Next: this computer is not linked to the new server yet. Get a new code in that "
            "server's\n"
         << "panel (Add my computer), then run: " << store::Cmd("join XXX-XXX-XXX") << "\n"
         << std::flush;
  return 0;
}

}  // namespace

int server(Args args, app a) {
  if (args.size() == 1 && args[0] == "show") return Show(a);
  if (args.size() == 2 && args[0] == "set") return Set(args[1], a);
  return Usage(a);
}

}  // namespace velmora::connect
