#include "internal/service/control_loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "internal/base/async.h"

namespace velmora::service {
namespace {

// Hands the manager's controls to the loop. The manager's wait is ended only through its
// context, never by losing a race: a wait cut off from outside would leave its context's cause
// unset. A manager that cannot be read any more counts as a shutdown, and then nothing more is
// read.
base::Task<void> readControls(Channel& channel, base::Context ctx,
                              std::shared_ptr<base::Queue<Control>> controls) {
  for (;;) {
    auto next = co_await channel.Next(ctx);
    if (ctx.Done()) break;
    const Control control = next ? *next : Control::kShutdown;
    auto pushed = co_await controls->Push(ctx, control);
    if (!pushed || !next) break;
  }
}

}  // namespace

base::Task<Ending> RunUntilStopped(Channel& channel, Work work) {
  using boost::asio::experimental::awaitable_operators::operator||;
  const base::Executor executor = co_await boost::asio::this_coro::executor;
  const base::Context running = base::Context::Background(executor).WithCancel();
  // Room for the one result, so the work finishes even after this loop has returned.
  auto result = std::make_shared<base::Queue<base::Result<void>>>(1);
  base::Spawn(
      executor, running, [work = std::move(work)](const base::Context& c) { return work(c); },
      [result](base::Result<void> done) { result->TryPush(std::move(done)); });
  (void)channel.Report(kRunning);

  // The reader is waited for before returning, so the channel outlives it.
  const base::Context reading = base::Context::Background(executor).WithCancel();
  auto controls = std::make_shared<base::Queue<Control>>(1);
  auto read = std::make_shared<base::Queue<std::monostate>>(1);
  boost::asio::co_spawn(executor, readControls(channel, reading, controls),
                        [read](std::exception_ptr) { read->TryPush(std::monostate()); });
  const base::Context waiting = base::Context::Background(executor);
  const auto finish = [&](bool stopped, base::Result<base::Result<void>> done) -> Ending {
    return Ending{stopped, done ? std::move(*done) : base::Fail(done.error())};
  };

  for (;;) {
    auto won = co_await (controls->Pop(waiting) || result->Pop(waiting));
    if (won.index() == 1) {
      running.Cancel();
      reading.Cancel();
      (void)co_await read->Pop(waiting);
      co_return finish(false, std::move(std::get<1>(won)));
    }
    const Control what = std::get<0>(won).value_or(Control::kShutdown);
    if (what == Control::kInterrogate) {
      (void)channel.Report(kRunning);
      continue;
    }
    if (what != Control::kStop && what != Control::kShutdown) continue;
    (void)channel.Report(kStopPending);
    running.Cancel();
    auto done = co_await result->Pop(waiting);
    reading.Cancel();
    (void)co_await read->Pop(waiting);
    co_return finish(true, std::move(done));
  }
}

}  // namespace velmora::service
