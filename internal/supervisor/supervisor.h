// Runs the connector's long-lived tasks together: when one fails or returns before the stop, all
// of them are stopped, and they get a grace period to end.
//
// Tasks run on the caller's executor. The result places are shared with the tasks, so a task that
// outlives the grace period finishes into them after Run has returned; such a task owns whatever
// it still touches.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"

namespace velmora::supervisor {

inline const base::Error ErrReturnedEarly("supervisor: task returned before shutdown");
inline const base::Error ErrGraceExpired("supervisor: tasks did not stop within the grace period");

// Grace given when the caller gives none.
inline constexpr std::chrono::seconds kDefaultGrace{5};

// A supervised task; it should return once its context ends.
using Task = std::function<base::Task<base::Result<void>>(base::Context ctx)>;

// Runs the tasks until ctx ends or one of them fails or returns early; then ends the rest and
// waits for them at most `grace` (kDefaultGrace when not positive). Gives the first failure as
// "task N: cause" (N counts from 0), ErrReturnedEarly for an early return, ErrGraceExpired when
// tasks are left behind without a failure, and none after an orderly stop. With no tasks it waits
// for ctx.
base::Task<base::Result<void>> Run(base::Context ctx, log::Logger log,
                                   std::chrono::nanoseconds grace, std::vector<Task> tasks);

}  // namespace velmora::supervisor
