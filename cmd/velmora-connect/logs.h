// The run's loggers: service.log (with session.log) for the service, standard error (with a
// session.log when LOGS_DIRECTORY names a folder) for a foreground run.
#pragma once

#include <functional>
#include <iosfwd>
#include <string_view>

#include "internal/base/log.h"
#include "internal/store/layout.h"

namespace velmora::connect {

// A logger and the close of its files, which the run calls on every way out.
struct RunLog {
  log::Logger log;
  std::function<void()> close;
};

// The logs folder is made (not its parents) and must be a plain folder, not a link; then
// service.log as text lines and session.log beside it. Writes nowhere when the folder or
// service.log cannot be used.
RunLog newWindowsServiceLogger(const store::Layout& layout);

// Text lines on the writer, and session.log in logs_directory when that is an absolute path.
RunLog newServiceLogger(std::ostream& out, std::string_view logs_directory);

}  // namespace velmora::connect
