// check-screen's exit codes against a real x11vnc on a private Xvfb, in private namespaces (the
// screen port and the process folder hold only the test's own).
#include "cmd/velmora-connect/checkscreen.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <sstream>
#include <thread>

#include "internal/base/clock.h"
#include "internal/screen/screen.h"
#include "internal/service/control.h"
#include "standin/velmora-svcmgr/sandbox.h"
#include "tests/testkit/run.h"

namespace velmora::connect {
namespace {

using namespace std::chrono_literals;

// A program of the test, killed when it goes.
class Child {
 public:
  explicit Child(std::vector<std::string> args, int out_fd = -1) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (out_fd < 0)
      posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

service::ServiceProps Props(std::string active) {
  service::ServiceProps props;
  props.installed = true;
  props.properties = {{"ActiveState", std::move(active)}, {"UnitFileState", "enabled"}};
  return props;
}

class CheckScreen : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!svcmgr::testing::InPrivateNamespaces()) {
      GTEST_SKIP() << "needs root for private namespaces, so that the screen port and the "
                      "process folder hold only the test's own";
    }
    a_.out = &out_;
    a_.errOut = &err_;
    a_.layout.Dir = "/nonexistent/velmora-connect";
    a_.unitProps = [this] { return props_; };
  }

  void StartDisplay() {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    xvfb_.emplace(std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]),
                                           "-nolisten", "tcp", "-screen", "0", "320x240x24"},
                  fds[1]);
    ::close(fds[1]);
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') display_ += c;
    ::close(fds[0]);
    ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
  }

  // x11vnc on the screen port with the options given; waits for its listener without
  // connecting (a connection would end an x11vnc without -forever).
  void StartX11vnc(std::vector<std::string> options) {
    ASSERT_NO_FATAL_FAILURE(StartDisplay());
    std::vector<std::string> args = {"/usr/bin/x11vnc", "-display", ":" + display_,
                                     "-rfbport",        "5900",     "-nopw",
                                     "-quiet",          "-noshm"};
    args.insert(args.end(), options.begin(), options.end());
    x11vnc_.emplace(args);
    for (int i = 0; i < 500; ++i) {
      const auto listening = screen::Listeners(5900);
      if (listening && !listening->empty()) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "x11vnc does not listen on 5900";
  }

  int Run(Args args) {
    out_.str("");
    err_.str("");
    boost::asio::io_context io;
    const auto ctx = base::Context::Background(io.get_executor());
    return testkit::RunTask(io, checkScreen(std::move(args), a_, ctx));
  }

  std::ostringstream out_, err_;
  app a_;
  service::ServiceProps props_ = Props("active");
  std::string display_;
  std::optional<Child> xvfb_, x11vnc_;
};

TEST_F(CheckScreen, UsageErrorsEndBeforeAnythingIsInspected) {
  for (const Args& args : std::vector<Args>{
           {"--wait", "601"}, {"--wait", "-1"}, {"now"}, {"--wait", "soon"}, {"--help"}}) {
    EXPECT_EQ(Run(args), 2) << args.back();
    EXPECT_EQ(out_.str(), "") << args.back();
    EXPECT_TRUE(err_.str().ends_with("usage: velmora-connect check-screen [--wait SECONDS]\n"))
        << err_.str();
  }
}

TEST_F(CheckScreen, AnX11vncOnLoopbackAnswers) {
  ASSERT_NO_FATAL_FAILURE(StartX11vnc({"-localhost", "-forever"}));
  a_.proc = "/proc";
  EXPECT_EQ(Run({}), 0) << out_.str();
  EXPECT_EQ(out_.str(), "Screen server (127.0.0.1:5900):\n  OK: a VNC server answers\n");
}

TEST_F(CheckScreen, NothingAnswers) {
  EXPECT_EQ(Run({}), 1);
  EXPECT_TRUE(
      out_.str().starts_with("Screen server (127.0.0.1:5900):\n  PROBLEM: nothing "
                             "answers\n"))
      << out_.str();
  EXPECT_NE(out_.str().find("How to show this screen:"), std::string::npos);
}

TEST_F(CheckScreen, AnX11vncOnEveryAddressIsOpenToTheNetwork) {
  ASSERT_NO_FATAL_FAILURE(StartX11vnc({"-forever"}));
  EXPECT_EQ(Run({}), 3) << out_.str();
  const std::string text = out_.str();
  EXPECT_NE(text.find("  OK: a VNC server answers\n"), std::string::npos) << text;
  EXPECT_NE(text.find("!! WARNING: your screen server listens on the network, not only on this "
                      "computer:\n!!   0.0.0.0:5900"),
            std::string::npos)
      << text;
}

TEST_F(CheckScreen, AnX11vncWithoutForeverIsNotConnectedTo) {
  ASSERT_NO_FATAL_FAILURE(StartX11vnc({"-localhost"}));
  a_.proc = "/proc";
  EXPECT_EQ(Run({}), 4) << out_.str();
  EXPECT_EQ(out_.str(),
            "Screen server (127.0.0.1:5900):\n"
            "  not checked by connecting: an x11vnc without -forever would stop after it\n"
            "  PROBLEM: x11vnc runs without -forever\n"
            "  next: x11vnc runs without -forever, so it stops after the first session: restart "
            "it with -forever (the full line is in the README).\n");
  // Still there: nothing connected to it.
  EXPECT_EQ(::kill(x11vnc_->pid(), 0), 0);
  EXPECT_EQ(::waitpid(x11vnc_->pid(), nullptr, WNOHANG), 0);
}

TEST_F(CheckScreen, TheServiceNoticeOnlyWhenTheServiceIsKnownNotToRun) {
  a_.probeScreen = [](const base::Context&, std::string) -> base::Task<screen::Kind> {
    co_return screen::Kind::Vnc;
  };
  const std::string notice =
      "The connector's service is not running, so no screen method was chosen yet.\n"
      "  next: sc.exe start velmora-connect (as administrator)\n\n";
  props_ = Props("inactive");
  Run({});
  EXPECT_TRUE(out_.str().starts_with(notice + "Screen server (127.0.0.1:5900):\n")) << out_.str();
  props_ = Props("active");
  Run({});
  EXPECT_TRUE(out_.str().starts_with("Screen server (")) << out_.str();
  props_ = service::ServiceProps{false, {}, base::Error("the manager cannot be reached")};
  Run({});
  EXPECT_TRUE(out_.str().starts_with("Screen server (")) << out_.str();
  props_ = service::ServiceProps{};
  Run({});
  EXPECT_TRUE(out_.str().starts_with(
      "The connector's service is not running, so no screen method was chosen yet.\n"
      "  next: Install the connector: run the velmora installer again.\n\n"))
      << out_.str();
}

TEST_F(CheckScreen, AWaitPollsUntilItHasPassed) {
  auto clock = std::make_shared<base::FakeClock>();
  a_.clock = clock;
  props_ = Props("inactive");
  a_.probeScreen = [](const base::Context&, std::string) -> base::Task<screen::Kind> {
    co_return screen::Kind::Vnc;
  };
  boost::asio::io_context io;
  const auto ctx = base::Context::Background(io.get_executor());
  auto done =
      boost::asio::co_spawn(io, checkScreen({"--wait", "5"}, a_, ctx), boost::asio::use_future);
  auto waited = 0ms;
  while (done.wait_for(0s) != std::future_status::ready && waited < 10s) {
    io.run_for(5ms);
    if (waited < 5s) {
      EXPECT_EQ(out_.str(), "") << "after " << waited.count() << " ms";
    }
    if (clock->Pending() > 0) {
      clock->Advance(500ms);
      waited += 500ms;
    }
  }
  io.run();
  EXPECT_EQ(done.get(), 0);
  EXPECT_EQ(waited, 5s);
  EXPECT_TRUE(out_.str().starts_with("The connector's service is not running")) << out_.str();
}

}  // namespace
}  // namespace velmora::connect

int main(int argc, char** argv) { return velmora::svcmgr::testing::Main(argc, argv); }
