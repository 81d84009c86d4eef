// Hardens the process when the launcher started it for a desktop, before the session starts any
// thread: on Windows a private default DACL stamped on the threads; on Linux the process is made
// not dumpable (no core dumps, and no ptrace attach by other processes of the same user).
#pragma once

#include <expected>
#include <string>

#include "screen-helper/src/common/diagnostics.h"

namespace velmora::helper::desktop {

// Logs "screen.helper.threads_restamped done=N kept=M"; the error names the failing step.
std::expected<void, std::string> ThreadDaclStamp(DiagnosticLog& log);

}  // namespace velmora::helper::desktop
