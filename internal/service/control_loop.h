// The part every service program shares between start pending and stopped: it runs the
// service's work, reports running, answers interrogate, and on stop or shutdown reports stop
// pending and cancels the work, waiting for its end without a limit of its own (the manager's
// wait hint bounds it).
#pragma once

#include <functional>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/service/dispatcher.h"

namespace velmora::service {

// The service's work; it returns once its context ends.
using Work = std::function<base::Task<base::Result<void>>(base::Context ctx)>;

// How the work ended.
struct Ending {
  // True when a stop or shutdown ended it; false when it returned before any.
  bool stopped = false;
  // The work's own result.
  base::Result<void> result;
};

// Runs the work on the caller's executor until a stop or shutdown, or until it returns by itself
// (then it is cancelled and left to finish on its own). Start pending is the caller's to report,
// running and stop pending are reported here.
base::Task<Ending> RunUntilStopped(Channel& channel, Work work);

}  // namespace velmora::service
