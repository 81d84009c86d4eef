// velmora-screen-scripted: the screen helper program with the scripted capture source in place of
// the platform's, for tests of the connector's side. Its script comes from the environment
// variable VELMORA_SCRIPTED_BACKEND ("key=value,..."; see scripted_source.h); only this test
// program reads it.
#include <cstdlib>
#include <string>
#include <vector>

#include "screen-helper/src/backend/scripted/scripted_source.h"
#include "screen-helper/src/entry.h"

int main(int argc, char** argv) {
  using namespace velmora::helper;
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  StandardOutput out;
  StandardErrorLog err;
  const char* text = std::getenv("VELMORA_SCRIPTED_BACKEND");
  auto script = backend::ParseScript(text != nullptr ? text : "");
  if (!script) {
    err.WriteLine("velmora-screen-scripted: " + script.error().Message());
    return 2;
  }
  const HelperProgram program{
      .target = VELMORA_HELPER_TARGET,
      .make_source =
          [&](const backend::PlatformSetup& setup) {
            return std::make_unique<backend::ScriptedSource>(*script, setup.log, setup.choice);
          },
  };
  return RunHelper(args, program, out, err);
}
