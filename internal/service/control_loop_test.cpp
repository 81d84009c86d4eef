#include "internal/service/control_loop.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <vector>

#include "internal/base/async.h"
#include "tests/testkit/run.h"

namespace velmora::service {
namespace {

using namespace std::chrono_literals;

// The manager's side in memory: controls queued by the test, statuses recorded.
class FakeChannel final : public Channel {
 public:
  base::Task<base::Result<Control>> Next(const base::Context& ctx) override {
    auto control = co_await controls.Pop(ctx);
    if (!control) co_return Control::kShutdown;  // the manager went away
    co_return *control;
  }
  base::Result<void> Report(const Status& status) override {
    reported.push_back(status);
    return {};
  }

  base::Queue<Control> controls{8};
  std::vector<Status> reported;
};

// Work that records its end and ends with the given result once cancelled.
Work UntilCancelled(bool* ended, base::Result<void> result = {}) {
  return [ended, result](base::Context c) -> base::Task<base::Result<void>> {
    co_await c.Wait();
    *ended = true;
    co_return result;
  };
}

TEST(RunUntilStopped, InterrogateAndOtherControlsChangeNothingUntilTheStop) {
  for (Control stop : {Control::kStop, Control::kShutdown}) {
    boost::asio::io_context io;
    FakeChannel channel;
    for (Control c : {Control::kInterrogate, Control::kOther, Control::kInterrogate, stop}) {
      ASSERT_TRUE(channel.controls.TryPush(c));
    }
    bool ended = false;
    const Ending ending = testkit::RunTask(io, RunUntilStopped(channel, UntilCancelled(&ended)));
    EXPECT_TRUE(ending.stopped);
    EXPECT_TRUE(ending.result);
    EXPECT_TRUE(ended) << "the stop waits for the work's end";
    EXPECT_EQ(channel.reported, (std::vector<Status>{kRunning, kRunning, kRunning, kStopPending}));
  }
}

TEST(RunUntilStopped, TheWorksFailureAfterTheStopIsHandedBack) {
  boost::asio::io_context io;
  FakeChannel channel;
  ASSERT_TRUE(channel.controls.TryPush(Control::kStop));
  bool ended = false;
  const base::Error cause("the link could not be closed");
  const Ending ending =
      testkit::RunTask(io, RunUntilStopped(channel, UntilCancelled(&ended, base::Fail(cause))));
  EXPECT_TRUE(ending.stopped);
  ASSERT_FALSE(ending.result);
  EXPECT_TRUE(base::Is(ending.result.error(), cause));
}

TEST(RunUntilStopped, WorkThatReturnsByItselfEndsTheRunWithoutStopPending) {
  boost::asio::io_context io;
  FakeChannel channel;
  const base::Error cause("the state folder went away");
  Work fails = [cause](base::Context) -> base::Task<base::Result<void>> {
    co_return base::Fail(cause);
  };
  const Ending ending = testkit::RunTask(io, RunUntilStopped(channel, fails));
  EXPECT_FALSE(ending.stopped);
  ASSERT_FALSE(ending.result);
  EXPECT_TRUE(base::Is(ending.result.error(), cause));
  EXPECT_EQ(channel.reported, std::vector<Status>{kRunning});
}

// Waits on a timer for the next control, as the manager's socket waits to become readable.
class IdleChannel final : public Channel {
 public:
  base::Task<base::Result<Control>> Next(const base::Context& ctx) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 1h);
    auto wait = timer.async_wait(boost::asio::use_awaitable);
    auto waited = co_await base::Until(ctx, std::move(wait));
    if (!waited) co_return base::Fail(waited.error());
    co_return Control::kOther;
  }
  base::Result<void> Report(const Status& status) override {
    reported.push_back(status);
    return {};
  }
  std::vector<Status> reported;
};

TEST(RunUntilStopped, WorkThatEndsWhileTheManagerIsSilentLeavesNoWaitBehind) {
  boost::asio::io_context io;
  IdleChannel channel;
  Work fails = [](base::Context) -> base::Task<base::Result<void>> {
    co_return base::Fail(base::Error("done at once"));
  };
  const Ending ending = testkit::RunTask(io, RunUntilStopped(channel, fails));
  EXPECT_FALSE(ending.stopped);
  EXPECT_EQ(channel.reported, std::vector<Status>{kRunning});
  io.restart();
  io.run_for(50ms);  // whatever the loop left behind ends without touching freed state
}

TEST(RunUntilStopped, AManagerThatGoesAwayCountsAsAShutdown) {
  boost::asio::io_context io;
  FakeChannel channel;
  channel.controls.Close();
  bool ended = false;
  const Ending ending = testkit::RunTask(io, RunUntilStopped(channel, UntilCancelled(&ended)));
  EXPECT_TRUE(ending.stopped);
  EXPECT_TRUE(ended);
  EXPECT_EQ(channel.reported, (std::vector<Status>{kRunning, kStopPending}));
}

}  // namespace
}  // namespace velmora::service
