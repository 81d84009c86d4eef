#include "internal/base/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/clock.h"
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

// Runs for at most the limit; a loop still holding work afterwards is not stopped().
void RunAtMost(asio::io_context& io, std::chrono::milliseconds limit) {
  io.restart();
  io.run_for(limit);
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
  RunAtMost(io, 2s);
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

// Spawns fn(ctx) and records its result.
template <typename Fn>
std::shared_ptr<std::optional<Result<void>>> Start(asio::io_context& io, const Context& ctx,
                                                   Fn fn) {
  auto out = std::make_shared<std::optional<Result<void>>>();
  Spawn(io.get_executor(), ctx, std::move(fn), [out](Result<void> r) { *out = std::move(r); });
  return out;
}

TEST(QueueTest, BoundedFifoThatCloseDrains) {
  asio::io_context io;
  const Context ctx = Context::Background(io.get_executor());
  Queue<int> q(2);
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));  // full

  std::vector<int> got;
  auto pusher = Start(io, ctx, [&](const Context& c) -> Task<Result<void>> {
    co_return co_await q.Push(c, 3);  // waits for room
  });
  io.poll();
  EXPECT_FALSE(pusher->has_value());
  auto popper = Start(io, ctx, [&](const Context& c) -> Task<Result<void>> {
    for (;;) {
      Result<int> item = co_await q.Pop(c);
      if (!item) co_return Fail(item.error());
      got.push_back(*item);
    }
  });
  io.poll();
  ASSERT_TRUE(pusher->has_value());
  EXPECT_TRUE(pusher->value().has_value());
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));

  EXPECT_TRUE(q.TryPush(4));
  q.Close();
  EXPECT_FALSE(q.TryPush(5));
  RunAll(io);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));  // what was in the queue at Close still came out
  ASSERT_TRUE(popper->has_value());
  EXPECT_TRUE(Is(popper->value().error(), ErrQueueClosed));
}

TEST(QueueTest, EndedContextFailsWaitsWithItsCauseAndLosesNothing) {
  asio::io_context io;
  const Context root = Context::Background(io.get_executor());
  const Error gone("session ended");
  Queue<std::string> q(1);
  ASSERT_TRUE(q.TryPush("kept"));

  const Context push_ctx = root.WithCancel();
  auto pusher = Start(io, push_ctx, [&](const Context& c) -> Task<Result<void>> {
    co_return co_await q.Push(c, "refused");
  });
  const Context pop_ctx = root.WithCancel();
  Queue<std::string> empty(1);
  auto popper = Start(io, pop_ctx, [&](const Context& c) -> Task<Result<void>> {
    auto item = co_await empty.Pop(c);
    if (!item) co_return Fail(item.error());
    co_return Result<void>();
  });
  io.poll();
  push_ctx.Cancel(gone);
  pop_ctx.Cancel(gone);
  RunAll(io);
  ASSERT_TRUE(pusher->has_value() && popper->has_value());
  EXPECT_TRUE(Is(pusher->value().error(), gone));
  EXPECT_TRUE(Is(popper->value().error(), gone));
  EXPECT_EQ(q.Size(), 1u);
  EXPECT_EQ(q.TryPop(), "kept");
  // A later push is not disturbed by the cancelled popper that once waited.
  EXPECT_TRUE(empty.TryPush("later"));
  EXPECT_EQ(empty.TryPop(), "later");
}

TEST(QueueTest, PopThatLosesARaceLeavesTheItemForTheNextPop) {
  // The rival finishes and the item arrives in the same turn, in both orders: whichever branch
  // wins, the item is either delivered by the pop or still in the queue, never dropped.
  for (const bool item_first : {false, true}) {
    SCOPED_TRACE(item_first ? "item first" : "rival first");
    asio::io_context io;
    const Context root = Context::Background(io.get_executor());
    const Context rival = root.WithCancel();
    Queue<int> q(1);
    Signal signal;
    std::optional<int> popped;
    bool signalled = false;
    Start(io, root, [&](const Context& c) -> Task<Result<void>> {
      auto pop = q.Pop(c);
      auto lost = rival.Wait();
      auto won = co_await (std::move(pop) || std::move(lost));
      if (won.index() == 0 && std::get<0>(won)) popped = *std::get<0>(won);
      co_return Result<void>();
    });
    Start(io, root, [&](const Context& c) -> Task<Result<void>> {
      auto wait = signal.Wait(c);
      auto lost = rival.Wait();
      auto won = co_await (std::move(wait) || std::move(lost));
      signalled = won.index() == 0 && std::get<0>(won).has_value();
      co_return Result<void>();
    });
    io.poll();
    if (item_first) {
      ASSERT_TRUE(q.TryPush(7));
      signal.Notify();
      rival.Cancel();
    } else {
      rival.Cancel();
      ASSERT_TRUE(q.TryPush(7));
      signal.Notify();
    }
    RunAll(io);
    EXPECT_EQ(popped.has_value() ? *popped : q.TryPop().value_or(-1), 7);
    EXPECT_TRUE(signalled || signal.TryTake());
  }
}

TEST(QueueTest, BlockingPushFromForeignThreadWaitsForRoomOrClose) {
  asio::io_context io;
  const Context ctx = Context::Background(io.get_executor());
  Queue<int> q(1);
  constexpr int kItems = 200;
  std::vector<Result<void>> pushed;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) pushed.push_back(q.PushBlocking(i));
    pushed.push_back(q.PushBlocking(-1));  // fills the queue
    pushed.push_back(q.PushBlocking(-2));  // only Close releases this one
  });
  std::vector<int> got;
  Start(io, ctx, [&](const Context& c) -> Task<Result<void>> {
    while (got.size() < kItems) {
      auto item = co_await q.Pop(c);
      if (!item) co_return Fail(item.error());
      got.push_back(*item);
    }
    while (q.Size() == 0) co_await Sleep(c, 1ms);
    co_await Sleep(c, 10ms);  // most likely blocked by now; Close refuses it either way
    q.Close();
    co_return Result<void>();
  });
  RunAll(io);
  producer.join();
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kItems));
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(got[i], i);
  ASSERT_EQ(pushed.size(), kItems + 2u);
  for (int i = 0; i <= kItems; ++i) EXPECT_TRUE(pushed[i].has_value());
  ASSERT_FALSE(pushed[kItems + 1].has_value());
  EXPECT_TRUE(Is(pushed[kItems + 1].error(), ErrQueueClosed));
}

TEST(SignalTest, NotificationsMergeAndNeverBlock) {
  asio::io_context io;
  const Context ctx = Context::Background(io.get_executor());
  Signal signal;
  signal.Notify();
  signal.Notify();  // merges into the pending one
  int wakes = 0;
  const Context waiter_ctx = ctx.WithCancel();
  auto waiter = Start(io, waiter_ctx, [&](const Context& c) -> Task<Result<void>> {
    for (;;) {
      auto r = co_await signal.Wait(c);
      if (!r) co_return r;
      ++wakes;
    }
  });
  io.poll();
  EXPECT_EQ(wakes, 1);
  std::thread([&] { signal.Notify(); }).join();
  io.poll();
  EXPECT_EQ(wakes, 2);
  waiter_ctx.Cancel();
  RunAll(io);
  EXPECT_TRUE(Is(waiter->value().error(), ErrCanceled));
  EXPECT_FALSE(signal.TryTake());
}

TEST(WaitGroupTest, WaitEndsWhenEveryTaskIsDone) {
  asio::io_context io;
  const Context ctx = Context::Background(io.get_executor());
  WaitGroup wg;
  bool idle_wait_done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        co_await wg.Wait();  // nothing counted: at once
        idle_wait_done = true;
      },
      asio::detached);
  io.poll();
  EXPECT_TRUE(idle_wait_done);

  wg.Add(3);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&] { wg.Done(); });
  for (auto& w : workers) w.join();
  auto waiter = Start(
      io, ctx, [&](const Context& c) -> Task<Result<void>> { co_return co_await wg.Wait(c); });
  io.poll();
  EXPECT_FALSE(waiter->has_value());
  EXPECT_EQ(wg.Count(), 1);
  wg.Done();
  RunAll(io);
  ASSERT_TRUE(waiter->has_value());
  EXPECT_TRUE(waiter->value().has_value());
  EXPECT_THROW(wg.Done(), std::logic_error);

  // A bounded wait on a group that never finishes fails with the bound's cause.
  wg.Add();
  const Context bounded = ctx.WithTimeout(10ms);
  auto timed_out = Start(
      io, bounded, [&](const Context& c) -> Task<Result<void>> { co_return co_await wg.Wait(c); });
  RunAll(io);
  EXPECT_TRUE(Is(timed_out->value().error(), ErrDeadlineExceeded));
}

TEST(SpawnTest, EscapingExceptionIsAPanicAndCancellationIsNot) {
  asio::io_context io;
  const Context ctx = Context::Background(io.get_executor());
  std::vector<std::string> hooked;
  SetPanicHook([&](std::exception_ptr, const Error& err) { hooked.push_back(err.Message()); });

  auto panicked = Start(io, ctx, [](const Context&) -> Task<Result<void>> {
    throw std::runtime_error("index out of range");
    co_return Result<void>();
  });
  auto failed = Start(io, ctx, [](const Context&) -> Task<Result<void>> {
    co_return Fail(Error("plain failure"));
  });
  const Error shutdown("shutdown");
  const Context stopping = ctx.WithCancel();
  auto aborted = Start(io, stopping, [](const Context& c) -> Task<Result<void>> {
    // An operation aborted because the context ended, the way a closed socket's read ends.
    asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
    const Context::Registration stop = c.OnDone([&] { forever.cancel(); });
    co_await forever.async_wait(asio::use_awaitable);
    co_return Result<void>();
  });
  io.poll();
  stopping.Cancel(shutdown);
  RunAll(io);
  SetPanicHook(nullptr);

  ASSERT_TRUE(panicked->has_value() && failed->has_value() && aborted->has_value());
  EXPECT_EQ(panicked->value().error().Message(), "panic: index out of range");
  EXPECT_EQ(failed->value().error().Message(), "plain failure");
  EXPECT_TRUE(Is(aborted->value().error(), shutdown));
  EXPECT_EQ(hooked, (std::vector<std::string>{"panic: index out of range"}));
}

TEST(SleepTest, EndsAfterTheDurationOrEarlyWithTheCause) {
  asio::io_context io;
  const Context ctx = Context::Background(io.get_executor());
  FakeClock clock;
  const Error off("turned off");
  const Context short_lived = ctx.WithCancel();
  auto slept = Start(io, ctx, [&](const Context& c) -> Task<Result<void>> {
    co_return co_await Sleep(c, 60s, clock);
  });
  auto woken = Start(io, short_lived, [&](const Context& c) -> Task<Result<void>> {
    co_return co_await Sleep(c, 60s, clock);
  });
  auto zero = Start(io, short_lived, [&](const Context& c) -> Task<Result<void>> {
    co_return co_await Sleep(c, 0s, clock);
  });
  io.poll();
  EXPECT_TRUE(zero->has_value() && zero->value().has_value());
  EXPECT_EQ(clock.Pending(), 2u);
  clock.Advance(59s);
  io.poll();
  EXPECT_FALSE(slept->has_value());
  short_lived.Cancel(off);
  io.poll();
  ASSERT_TRUE(woken->has_value());
  EXPECT_TRUE(Is(woken->value().error(), off));
  EXPECT_EQ(clock.Pending(), 1u);  // the early-ended sleep gave its timer back
  clock.Advance(1s);
  RunAll(io);
  ASSERT_TRUE(slept->has_value());
  EXPECT_TRUE(slept->value().has_value());

  // The real clock, on a short timing, and a long real sleep released by its context.
  const Context bounded = ctx.WithTimeout(10ms, off);
  auto real = Start(io, ctx, [&](const Context& c) -> Task<Result<void>> {
    if (auto r = co_await Sleep(c, 5ms); !r) co_return r;
    co_return co_await Sleep(bounded, 1h);
  });
  RunAtMost(io, 5s);
  ASSERT_TRUE(real->has_value());
  EXPECT_TRUE(Is(real->value().error(), off));
}

TEST(SleepTest, LosesARaceCleanly) {
  asio::io_context io;
  const Context ctx = Context::Background(io.get_executor());
  int finished = 0;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        asio::steady_timer quick(co_await asio::this_coro::executor, 5ms);
        auto outcome = co_await (quick.async_wait(asio::use_awaitable) || Sleep(ctx, 1h));
        EXPECT_EQ(outcome.index(), 0u);
        ++finished;
      },
      asio::detached);
  RunAtMost(io, 5s);
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(ctx.Done());
}

TEST(ClockTest, FakeTimersFireInDueOrderAndStopHolds) {
  asio::io_context io;
  FakeClock clock;
  const auto wall = clock.Now();
  std::vector<std::string> fired;
  Clock::Timer b = clock.AfterFunc(io.get_executor(), 2s, [&] { fired.push_back("b"); });
  Clock::Timer a = clock.AfterFunc(io.get_executor(), 1s, [&] { fired.push_back("a"); });
  Clock::Timer a2 = clock.AfterFunc(io.get_executor(), 1s, [&] { fired.push_back("a2"); });
  Clock::Timer stopped = clock.AfterFunc(io.get_executor(), 1s, [&] { fired.push_back("x"); });
  stopped.Stop();
  clock.Advance(1500ms);
  EXPECT_EQ(clock.Now() - wall, 1500ms);
  a2 = Clock::Timer();  // due and posted, then dropped before it ran: it must not run
  RunAll(io);
  EXPECT_EQ(fired, (std::vector<std::string>{"a"}));
  clock.Advance(1s);
  RunAll(io);
  EXPECT_EQ(fired, (std::vector<std::string>{"a", "b"}));

  SystemClock real;
  bool ran = false;
  const Clock::Timer soon = real.AfterFunc(io.get_executor(), 5ms, [&] { ran = true; });
  Clock::Timer never = real.AfterFunc(io.get_executor(), 1h, [&] { ran = false; });
  never.Stop();
  RunAtMost(io, 5s);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(io.stopped());  // the stopped hour-long timer does not hold the loop
}

TEST(UntilTest, OperationOrContextWhicheverEndsFirst) {
  asio::io_context io;
  const Context ctx = Context::Background(io.get_executor());
  auto value_after = [](std::chrono::milliseconds d, int v) -> Task<int> {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
    co_return v;
  };
  std::optional<Result<int>> quick;
  std::optional<Result<int>> slow;
  asio::co_spawn(
      io,
      [&]() -> Task<void> {
        quick = co_await Until(ctx, value_after(1ms, 7));
        slow = co_await Until(ctx.WithTimeout(10ms), value_after(1h, 8));
      },
      asio::detached);
  RunAtMost(io, 5s);
  ASSERT_TRUE(quick && slow);
  EXPECT_EQ(quick->value(), 7);
  EXPECT_TRUE(Is(slow->error(), ErrDeadlineExceeded));
  EXPECT_TRUE(io.stopped());
}

}  // namespace
}  // namespace velmora::base
