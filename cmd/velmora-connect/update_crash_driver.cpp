// For the update's crash matrix: drives one update transaction, or a recovery, with this
// computer's service manager and install folder, so that a test can kill it at any step.
//
//   update_crash_driver MODE [VERSION-FOLDER]
//     first, update  Begin, Stop, Cut (the connector started), Commit, Finish; a failure is undone
//     undo           Begin, Stop, Cut, Undo
//     secure         Begin, Stop, Cut, then the security outcome (Disable)
//     crash          Begin, Stop, Cut, then ends at once, leaving the journal
//     recover        Recover
// Exit codes: 0 done, 2 failed, 3 a recovery that could not put everything back, 64 usage.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "cmd/velmora-connect/update.h"

using namespace velmora;

namespace {

int Failed(std::string_view step, const base::Error& err) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(step.size()), step.data(),
               err.Message().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: update_crash_driver MODE [VERSION-FOLDER]\n");
    return 64;
  }
  const std::string mode = argv[1];
  // Stops answer within milliseconds here; the poll need not wait 300 ms.
  connect::updateSystem sys = connect::realUpdateSystem(
      {.timeout = std::chrono::seconds(20), .poll = std::chrono::milliseconds(5)});
  if (argc == 3) sys.programDir = argv[2];

  if (mode == "recover") {
    const auto recovered = connect::Recover(std::cout, sys);
    std::cout.flush();
    if (recovered) return 0;
    Failed("recover", recovered.error());
    return base::Is(recovered.error(), connect::ErrUndoIncomplete) ? 3 : 2;
  }
  auto begun = connect::Update::Begin(sys);
  if (!begun) return Failed("begin", begun.error());
  connect::Update& update = **begun;
  const auto undo = [&](std::string_view step, const base::Error& err) {
    if (auto undone = update.Undo(); !undone) Failed("undo", undone.error());
    return Failed(step, err);
  };
  if (auto ok = update.Stop(); !ok) return undo("stop", ok.error());
  update.SetLinked(true);
  if (auto ok = update.Cut(); !ok) return undo("cut", ok.error());
  if (mode == "crash") ::_exit(0);
  if (mode == "undo") {
    if (auto ok = update.Undo(); !ok) return Failed("undo", ok.error());
    return 0;
  }
  if (mode == "secure") {
    if (auto ok = update.Disable(); !ok) return Failed("disable", ok.error());
    return 0;
  }
  if (mode != "first" && mode != "update") {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 64;
  }
  if (auto ok = update.Commit(); !ok) return undo("commit", ok.error());
  for (const base::Error& warning : update.Finish()) {
    std::fprintf(stderr, "warning: %s\n", warning.Message().c_str());
  }
  return 0;
}
