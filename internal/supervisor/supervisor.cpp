#include "internal/supervisor/supervisor.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/async.h"

namespace velmora::supervisor {

base::Task<base::Result<void>> Run(base::Context ctx, log::Logger log,
                                   std::chrono::nanoseconds grace, std::vector<Task> tasks) {
  if (grace <= std::chrono::nanoseconds::zero()) grace = kDefaultGrace;
  if (tasks.empty()) {
    co_await ctx.Wait();
    co_return base::Result<void>();
  }

  const base::Executor executor = ctx.GetExecutor();
  const base::Context child = ctx.WithCancel();
  // One place per task: a task never waits to hand in its result, even after Run has returned.
  auto results = std::make_shared<base::Queue<base::Result<void>>>(tasks.size());
  for (std::size_t place = 0; place < tasks.size(); ++place) {
    base::Spawn(
        executor, child,
        [task = std::move(tasks[place])](const base::Context& c) { return task(c); },
        [results, place](base::Result<void> result) {
          if (!result) result = base::Fail("task {}: {}", place, result.error());
          results->TryPush(std::move(result));
        });
  }

  std::size_t running = tasks.size();
  std::optional<base::Error> first;
  std::optional<base::Context> grace_ends;  // set once stopping
  const auto stop = [&] {
    if (grace_ends) return;
    child.Cancel();
    grace_ends = base::Context::Background(executor).WithTimeout(grace);
  };

  while (running > 0) {
    // Before the stop the parent's end is watched; after it, the grace period's.
    const base::Context waiting = grace_ends ? *grace_ends : ctx;
    auto result = co_await results->Pop(waiting);
    if (!result) {
      if (!grace_ends) {
        stop();
        continue;
      }
      log.Error("tasks did not stop within the grace period",
                {{"remaining", static_cast<std::int64_t>(running)}});
      child.Cancel();
      grace_ends->Cancel();
      co_return base::Fail(first.value_or(ErrGraceExpired));
    }
    --running;
    base::Result<void> outcome = std::move(*result);
    if (outcome && !grace_ends && !ctx.Done()) outcome = base::Fail(ErrReturnedEarly);
    if (!outcome) {
      if (!first) {
        log.Error("task stopped with an error; shutting down", {{"err", outcome.error()}});
        first = outcome.error();
      }
      stop();
    }
  }
  child.Cancel();
  if (grace_ends) grace_ends->Cancel();
  if (first) co_return base::Fail(*first);
  co_return base::Result<void>();
}

}  // namespace velmora::supervisor
