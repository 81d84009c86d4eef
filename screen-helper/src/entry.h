// The helper's entry: answers the two inquiries, refuses every other form with the usage text,
// hardens the process when a desktop was given, runs the session on the pipe and gives the exit
// code.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "screen-helper/src/backend/capture_backend.h"
#include "screen-helper/src/backend/platform_source.h"
#include "screen-helper/src/common/diagnostics.h"

namespace velmora::helper {

// What a program links in: the capture source it ships with and the target it was built for.
struct HelperProgram {
  std::string_view target;
  std::function<std::unique_ptr<const backend::CaptureSource>(const backend::PlatformSetup&)>
      make_source;
};

// Runs the helper with the arguments after the program name. out receives only the answers to
// --version and --self-check; err every refusal and diagnostic line.
int RunHelper(std::span<const std::string> args, const HelperProgram& program, DiagnosticLog& out,
              DiagnosticLog& err);

}  // namespace velmora::helper
