#include "internal/service/dispatcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <optional>

namespace velmora::service {
namespace {

TEST(StatusLine, RoundTripsEachRecord) {
  const Status stopped{State::kStopped, false, std::chrono::milliseconds(0), 1};
  for (const Status& status : {kStartPending, kRunning, kStopPending, stopped}) {
    const std::string line = StatusLine(status);
    EXPECT_EQ(ParseStatusLine(line).value(), status) << line;
  }
  EXPECT_EQ(StatusLine(kRunning), "status running stop,shutdown 0 0");
  EXPECT_EQ(StatusLine(kStopPending), "status stop_pending none 10000 0");
  for (std::string_view bad : {"", "status", "status paused none 0 0", "status running x 0 0",
                               "status running none -1 0", "state running none 0 0"}) {
    EXPECT_FALSE(ParseStatusLine(bad)) << bad;
  }
}

TEST(ControlOf, KnowsThreeControls) {
  EXPECT_EQ(ControlOf("stop"), Control::kStop);
  EXPECT_EQ(ControlOf("shutdown"), Control::kShutdown);
  EXPECT_EQ(ControlOf("interrogate"), Control::kInterrogate);
  EXPECT_EQ(ControlOf("pause"), Control::kOther);
}

class ManagerSocket : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends_), 0);
    ::setenv("VELMORA_SERVICE_NAME", "velmora-screen-launcher", 1);
    ::setenv("VELMORA_SERVICE_FD", std::to_string(ends_[1]).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELMORA_SERVICE_NAME");
    ::unsetenv("VELMORA_SERVICE_FD");
    if (ends_[0] >= 0) ::close(ends_[0]);
    if (ends_[1] >= 0) ::close(ends_[1]);
  }
  int ends_[2] = {-1, -1};
};

TEST_F(ManagerSocket, OnlyTheNamedServiceOnARootsSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "the manager's end must belong to root";
  EXPECT_TRUE(StartedAs("velmora-screen-launcher"));
  EXPECT_FALSE(StartedAs("velmora-connect"));
  ::setenv("VELMORA_SERVICE_FD", "1", 1);
  EXPECT_FALSE(StartedAs("velmora-screen-launcher"));
  ::unsetenv("VELMORA_SERVICE_FD");
  EXPECT_FALSE(StartedAs("velmora-screen-launcher"));
  EXPECT_FALSE(Connect(boost::asio::system_executor(), "velmora-screen-launcher"));
}

TEST_F(ManagerSocket, ControlsInStatusOutAndAnEndIsAShutdown) {
  if (::geteuid() != 0) GTEST_SKIP() << "the manager's end must belong to root";
  boost::asio::io_context io;
  auto channel = Connect(io.get_executor(), "velmora-screen-launcher");
  ASSERT_TRUE(channel) << channel.error().Message();
  ends_[1] = -1;  // the channel has taken it
  ASSERT_TRUE((*channel)->Report(kRunning));
  char line[128] = {};
  ASSERT_GT(::recv(ends_[0], line, sizeof line, 0), 0);
  EXPECT_STREQ(line, "status running stop,shutdown 0 0");

  std::vector<Control> controls;
  const base::Context ctx = base::Context::Background(io.get_executor());
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        for (int i = 0; i < 3; ++i) {
          auto control = co_await (*channel)->Next(ctx);
          if (!control) co_return;
          controls.push_back(*control);
        }
      },
      boost::asio::detached);
  io.run_for(std::chrono::milliseconds(20));
  ASSERT_EQ(::send(ends_[0], "interrogate", 11, 0), 11);
  ASSERT_EQ(::send(ends_[0], "stop", 4, 0), 4);
  io.run_for(std::chrono::milliseconds(50));
  ::close(ends_[0]);
  ends_[0] = -1;
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(controls,
            (std::vector<Control>{Control::kInterrogate, Control::kStop, Control::kShutdown}));
}

}  // namespace
}  // namespace velmora::service
