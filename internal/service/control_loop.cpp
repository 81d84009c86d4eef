#include "internal/service/control_loop.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>
#include <variant>

#include "internal/base/async.h"

namespace velmora::service {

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

  const base::Context waiting = base::Context::Background(executor);
  for (;;) {
    auto won = co_await (channel.Next(waiting) || result->Pop(waiting));
    if (won.index() == 1) {
      auto& done = std::get<1>(won);
      running.Cancel();
      co_return Ending{false, done ? std::move(*done) : base::Fail(done.error())};
    }
    const auto& control = std::get<0>(won);
    // A manager that cannot be read any more counts as a shutdown.
    const Control what = control ? *control : Control::kShutdown;
    if (what == Control::kInterrogate) {
      (void)channel.Report(kRunning);
      continue;
    }
    if (what != Control::kStop && what != Control::kShutdown) continue;
    (void)channel.Report(kStopPending);
    running.Cancel();
    auto done = co_await result->Pop(waiting);
    co_return Ending{true, done ? std::move(*done) : base::Fail(done.error())};
  }
}

}  // namespace velmora::service
