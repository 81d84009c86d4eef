#include "screen-helper/src/entry.h"

#include <fmt/format.h>

#include <variant>

#include "screen-helper/src/command_line.h"
#include "screen-helper/src/common/overloaded.h"
#include "screen-helper/src/desktop/hardening.h"
#include "screen-helper/src/session/helper_session.h"

namespace velmora::helper {
namespace {

int Code(HelperExitCode code) { return static_cast<int>(code); }

// The text already ends with a line feed; the log adds one after each line it writes.
void WriteText(DiagnosticLog& sink, std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  sink.WriteLine(text);
}

}  // namespace

int RunHelper(std::span<const std::string> args, const HelperProgram& program, DiagnosticLog& out,
              DiagnosticLog& err) {
  const CommandLine command = ParseCommandLine(args);
  return std::visit(
      Overloaded{
          [&](const VersionInquiry&) {
            out.WriteLine(fmt::format("velmora-screen {}", kHelperVersion));
            return Code(HelperExitCode::kOk);
          },
          [&](const SelfCheckInquiry&) {
            const auto source = program.make_source({.log = err, .choice = std::nullopt});
            out.WriteLine(fmt::format("target: {}\nbackend: {}\nself-check: ok", program.target,
                                      source->Name()));
            return Code(HelperExitCode::kOk);
          },
          [&](const Refusal& refusal) {
            WriteText(err, refusal.text);
            return Code(HelperExitCode::kUsage);
          },
          [&](const ConnectCommand& connect) {
            if (connect.desktop) {
              auto hardened = desktop::ThreadDaclStamp(err);
              if (!hardened) {
                err.Failure("screen.helper.default_dacl_failed", hardened.error());
                return Code(HelperExitCode::kError);
              }
            }
            const session::SessionSetup setup{
                .log = err,
                .make_source =
                    [&] { return program.make_source({.log = err, .choice = connect.desktop}); },
            };
            return session::HelperSession(connect.pipe, setup);
          },
      },
      command);
}

}  // namespace velmora::helper
