#include "internal/supervisor/supervisor.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <vector>

#include "internal/base/async.h"
#include "tests/testkit/record.h"
#include "tests/testkit/run.h"

namespace velmora::supervisor {
namespace {

using namespace std::chrono_literals;
using testkit::LogSink;
using testkit::Recorder;

// Ends when its context ends, with no error.
Task UntilStopped() {
  return [](base::Context c) -> base::Task<base::Result<void>> {
    co_await c.Wait();
    co_return base::Result<void>();
  };
}

// Returns the given result after the delay, whatever its context says.
Task After(std::chrono::milliseconds delay, base::Result<void> result) {
  return [delay, result](base::Context c) -> base::Task<base::Result<void>> {
    const base::Context never = base::Context::Background(c.GetExecutor());
    co_await base::Sleep(never, delay);
    co_return result;
  };
}

struct Fixture {
  boost::asio::io_context io;
  std::shared_ptr<Recorder<LogSink::Line>> lines = std::make_shared<Recorder<LogSink::Line>>();
  base::Context root = base::Context::Background(io.get_executor());

  base::Result<void> Run(std::vector<Task> tasks, std::chrono::milliseconds grace = 200ms) {
    return testkit::RunTask(io, supervisor::Run(root, log::Logger(std::make_shared<LogSink>(lines)),
                                                grace, std::move(tasks)));
  }
  // Stops the run from outside after the delay.
  void StopAfter(std::chrono::milliseconds delay) {
    base::Spawn(io.get_executor(), root,
                [delay, root = root](const base::Context&) -> base::Task<base::Result<void>> {
                  const base::Context never = base::Context::Background(root.GetExecutor());
                  co_await base::Sleep(never, delay);
                  root.Cancel();
                  co_return base::Result<void>();
                });
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines->Items()) out.push_back(line.message);
    return out;
  }
};

TEST(Supervisor, AnOrderlyStopEndsEveryTaskWithNoError) {
  Fixture f;
  f.StopAfter(10ms);
  // A task that returns no error once the stop has begun is normal, also a slow one.
  std::vector<Task> tasks{UntilStopped(), UntilStopped(),
                          [](base::Context c) -> base::Task<base::Result<void>> {
                            co_await c.Wait();
                            co_await base::Sleep(base::Context::Background(c.GetExecutor()), 20ms);
                            co_return base::Result<void>();
                          }};
  const auto result = f.Run(std::move(tasks));
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_TRUE(f.Messages().empty());
}

TEST(Supervisor, ATaskThatReturnsEarlyStopsTheRest) {
  Fixture f;
  bool other_stopped = false;
  Task other = [&other_stopped](base::Context c) -> base::Task<base::Result<void>> {
    co_await c.Wait();
    other_stopped = true;
    co_return base::Result<void>();
  };
  const auto result = f.Run({other, After(5ms, {})});
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrReturnedEarly));
  // Counted as a failure on its own: no task's place in front.
  EXPECT_EQ(result.error().Message(), "supervisor: task returned before shutdown");
  EXPECT_TRUE(other_stopped);
  EXPECT_EQ(f.Messages(), std::vector<std::string>{"task stopped with an error; shutting down"});
}

TEST(Supervisor, OfTwoFailuresOnlyTheFirstIsLoggedAndReturned) {
  Fixture f;
  const base::Error first("the link broke");
  const base::Error second("the hub broke too");
  Task fails_on_stop = [second](base::Context c) -> base::Task<base::Result<void>> {
    co_await c.Wait();
    co_return base::Fail(second);
  };
  const auto result = f.Run({fails_on_stop, After(5ms, base::Fail(first))});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "task 1: the link broke");
  EXPECT_TRUE(base::Is(result.error(), first));
  const auto lines = f.lines->Items();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "task stopped with an error; shutting down");
  EXPECT_EQ(lines[0].Attr("err"), "task 1: the link broke");
}

TEST(Supervisor, TheGracePeriodRunsOutWithOneTaskLeft) {
  Fixture f;
  f.StopAfter(5ms);
  // Ignores its context and ends long after the grace period.
  const auto started = std::chrono::steady_clock::now();
  const auto result = f.Run({UntilStopped(), After(2s, {})}, 30ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  ASSERT_FALSE(result);
  EXPECT_TRUE(base::Is(result.error(), ErrGraceExpired));
  const auto lines = f.lines->Items();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "tasks did not stop within the grace period");
  EXPECT_EQ(lines[0].Attr("remaining"), "1");
}

TEST(Supervisor, TheGracePeriodKeepsAFailureThatCameFirst) {
  Fixture f;
  const base::Error cause("the poll failed");
  const auto result = f.Run({After(2s, {}), After(5ms, base::Fail(cause))}, 30ms);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message(), "task 1: the poll failed");
  EXPECT_EQ(f.Messages(), (std::vector<std::string>{"task stopped with an error; shutting down",
                                                    "tasks did not stop within the grace period"}));
}

TEST(Supervisor, AFaultInATaskIsItsFailure) {
  Fixture f;
  Task throws = [](base::Context) -> base::Task<base::Result<void>> {
    throw std::runtime_error("boom");
    co_return base::Result<void>();
  };
  const auto result = f.Run({UntilStopped(), throws});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().Message().rfind("task 1: panic: ", 0), 0u) << result.error().Message();
}

TEST(Supervisor, WithNoTaskItWaitsForTheStop) {
  Fixture f;
  f.StopAfter(10ms);
  EXPECT_TRUE(f.Run({}));
  EXPECT_TRUE(f.root.Done());
}

}  // namespace
}  // namespace velmora::supervisor
