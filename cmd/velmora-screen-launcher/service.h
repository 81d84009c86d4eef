// The launcher service: its work from start pending to stopped, and its log.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/screenlauncher/server.h"
#include "internal/service/dispatcher.h"
#include "internal/service/programs.h"

namespace velmora::launcher {

inline constexpr std::string_view kProgram = "velmora-screen-launcher";
inline constexpr std::string_view kHelperProgram = service::kHelperProgram;

// The service's run, given the manager's channel; its result is the process exit code, 0 after
// a stop and 1 after a failure. base is given to Serve with the helper's path filled in.
base::Task<std::uint32_t> Execute(service::Channel& channel, log::Logger log,
                                  screenlauncher::Options base);

// launcher.log in the logs folder as plain text lines, or a logger that discards everything
// when the file cannot be opened; the function closes the file.
std::pair<log::Logger, std::function<void()>> OpenLog(std::string_view logs_dir);

}  // namespace velmora::launcher
