#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace velmora::base {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// Runs the io_context until nothing is left to do; a stuck test ends by ctest's timeout.
void RunAll(asio::io_context& io) {
  io.restart();
  io.run();
}

TEST(ContextTest, CancelReachesChildrenAndFirstCauseWins) {
  asio::io_context io;
  const Context root = Context::Background(io.get_executor());
  const Context child = root.WithCancel();
  const Context grandchild = child.WithCancel();
  const Context sibling = root.WithCancel();
  const Error own("own cause");
  const Error later("parent cause");

  sibling.Cancel(own);
  root.Cancel(later);
  root.Cancel(Error("too late"));

  for (const Context& c : {root, child, grandchild}) {
    ASSERT_TRUE(c.Done());
    EXPECT_TRUE(Is(*c.Cause(), later));
  }
  EXPECT_TRUE(Is(*sibling.Cause(), own));

  // A child made from an ended parent is born ended, with the parent's cause.
  const Context late_child = root.WithTimeout(1h);
  ASSERT_TRUE(late_child.Done());
  EXPECT_TRUE(Is(*late_child.Cause(), later));
  RunAll(io);  // no deadline timer may keep the loop alive
}

TEST(ContextTest, CancelFromAnotherThreadWakesWaiter) {
  asio::io_context io;
  const Context root = Context::Background(io.get_executor());
  const Context child = root.WithCancel();
  bool woke = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await child.Wait();
        woke = true;
      },
      asio::detached);
  std::thread canceller([&] {
    std::this_thread::sleep_for(10ms);
    root.Cancel();
  });
  RunAll(io);
  canceller.join();
  EXPECT_TRUE(woke);
  EXPECT_TRUE(Is(*child.Cause(), ErrCanceled));
}

TEST(ContextTest, DeadlineCancelsWithItsCause) {
  asio::io_context io;
  const Context root = Context::Background(io.get_executor());
  const Error silent("path silent");
  const Context timed = root.WithTimeout(20ms, silent);
  ASSERT_TRUE(timed.Deadline().has_value());
  EXPECT_FALSE(timed.Done());

  // An earlier parent deadline stays in force for a later child deadline.
  const Context later = timed.WithTimeout(1h);
  EXPECT_EQ(later.Deadline(), timed.Deadline());

  RunAll(io);
  ASSERT_TRUE(timed.Done());
  EXPECT_TRUE(Is(*timed.Cause(), silent));
  EXPECT_TRUE(Is(*later.Cause(), silent));
  EXPECT_FALSE(root.Done());

  const Context past = root.WithDeadline(std::chrono::steady_clock::now() - 1s);
  ASSERT_TRUE(past.Done());
  EXPECT_TRUE(Is(*past.Cause(), ErrDeadlineExceeded));
}

TEST(ContextTest, DroppedOrCancelledDeadlineReleasesTheLoop) {
  asio::io_context io;
  const Context root = Context::Background(io.get_executor());
  { const Context dropped = root.WithTimeout(1h); }
  root.WithTimeout(1h).Cancel();
  io.run_for(2s);
  EXPECT_TRUE(io.stopped());  // ran out of work instead of waiting for the hour
}

TEST(ContextTest, LoopDestroyedWhileTasksWaitOnDeadlines) {
  auto io = std::make_unique<asio::io_context>();
  const Context root = Context::Background(io->get_executor());
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        *io, [ctx = root.WithTimeout(1h)]() -> Task<void> { co_await ctx.Wait(); }, asio::detached);
  }
  io->run_for(5ms);
  io.reset();  // frames, timers and contexts torn down by the loop's shutdown; ASan watches
}

TEST(ContextTest, OnDoneRunsOnExecutorAndRegistrationUnregisters) {
  asio::io_context io;
  const Context ctx = Context::Background(io.get_executor());
  int kept = 0;
  int dropped = 0;
  const Context::Registration keep = ctx.OnDone([&] { ++kept; });
  {
    const Context::Registration drop = ctx.OnDone([&] { ++dropped; });
  }
  Context::Registration posted_then_dropped = ctx.OnDone([&] { ++dropped; });
  ctx.Cancel();
  EXPECT_EQ(kept, 0);  // posted, not run inline
  posted_then_dropped = Context::Registration();
  RunAll(io);
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);

  const Context::Registration after_end = ctx.OnDone([&] { ++kept; });
  RunAll(io);
  EXPECT_EQ(kept, 2);
}

TEST(ContextTest, WaitOnEndedContextCompletesAtOnceAndLosesRaceCleanly) {
  asio::io_context io;
  const Context ended = Context::Background(io.get_executor());
  ended.Cancel();
  const Context running = Context::Background(io.get_executor());
  int steps = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await ended.Wait();
        ++steps;
        // The idiom for a bounded wait: whichever ends first cancels the other.
        asio::steady_timer quick(co_await asio::this_coro::executor, 10ms);
        auto outcome = co_await (quick.async_wait(asio::use_awaitable) || running.Wait());
        EXPECT_EQ(outcome.index(), 0u);
        ++steps;
      },
      asio::detached);
  RunAll(io);
  EXPECT_EQ(steps, 2);
  EXPECT_FALSE(running.Done());
}

TEST(ContextTest, RegistrationKeepsAnUnheldChildListening) {
  asio::io_context io;
  const Context root = Context::Background(io.get_executor());
  int fired = 0;
  const Context::Registration reg = root.WithCancel().OnDone([&] { ++fired; });
  for (int i = 0; i < 100; ++i) root.WithCancel();  // come and go
  root.Cancel();
  RunAll(io);
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace velmora::base
