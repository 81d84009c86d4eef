// The real velmora-connect join at a terminal: a pseudo-terminal as the person's console, or no
// terminal at all (a new session), in a private mount namespace whose /var/lib holds this test's
// state folder, against the fake link server on loopback. And the console's echo switch on a
// pseudo-terminal of its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstring>
#include <ext/stdio_filebuf.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "cmd/velmora-connect/console.h"
#include "cmd/velmora-connect/process_testkit.h"
#include "internal/store/config.h"
#include "internal/store/layout.h"
#include "internal/term/line.h"
#include "tests/linkserver/linkserver.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using connect::testkit::Slurp;

constexpr std::string_view kDevice = "d_abcdefghijklmnopqrstuA";

class JoinProgram : public connect::testkit::PrivateStateTest {
 protected:
  JoinProgram() : PrivateStateTest("velmora-join-pty-") {}

  void SetUp() override {
    PrivateStateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The server is already this one, so join stops no service (there is no manager here).
    store::Config config;
    config.Server = server_.Server();
    config.Target = "127.0.0.1:5900";
    ASSERT_TRUE(store::SaveConfig(layout_, config));
  }
  void TearDown() override {
    PrivateStateTest::TearDown();
    if (terminal_ >= 0) ::close(terminal_);
  }

  static void Exec(const std::vector<std::string>& args) {
    ::unsetenv("VELMORA_SERVICE_NAME");
    ::unsetenv("VELMORA_SERVICE_FD");
    ::unsetenv("DISPLAY");
    std::vector<char*> argv{const_cast<char*>(CONNECT_PROGRAM)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    ::execv(CONNECT_PROGRAM, argv.data());
    ::_exit(127);
  }

  // At a terminal: the program's console is a pseudo-terminal whose other end the test holds.
  void StartAtTerminal(const std::vector<std::string>& args, bool stdin_redirected = false) {
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      if (stdin_redirected) {
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
      }
      Exec(args);
    }
  }

  // With no terminal at all: a new session, standard input from /dev/null, the output in files.
  void StartDetached(const std::vector<std::string>& args) {
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setsid();
      const int null = ::open("/dev/null", O_RDONLY);
      const int out = ::open((root_ / "out").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      const int err = ::open((root_ / "err").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
      ::dup2(null, 0);
      ::dup2(out, 1);
      ::dup2(err, 2);
      Exec(args);
    }
  }

  // Reads the terminal until the text has appeared; what was read stays in screen_.
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = 10s) {
    return connect::testkit::ReadUntil(terminal_, screen_, text, limit);
  }
  void Type(std::string_view text) const {
    ASSERT_EQ(::write(terminal_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  int Exit(std::chrono::milliseconds limit = 20s) {
    return connect::testkit::AwaitExit(pid_, terminal_, screen_, limit);
  }

  linkserver::LinkServer server_;
  int terminal_ = -1;
  std::string screen_;
};

// The code asked at the terminal; a "y" typed ahead is dropped before the question; Ctrl-C at
// the question withdraws the request and ends with 130.
TEST_F(JoinProgram, CodePromptTypedAheadAndCtrlCAtTheQuestion) {
  StartAtTerminal({"join", "--server", server_.Server()});
  ASSERT_TRUE(WaitFor("It looks like 7KQ-M2X-9VD.\r\nCode: ")) << screen_;
  Type("7KQ-M2X-9VD\ny\n");
  ASSERT_TRUE(WaitFor("Continue? [y/N] ")) << screen_;
  const auto enrolment = server_.LastEnrolment();
  ASSERT_TRUE(enrolment);
  EXPECT_EQ(enrolment->code, "7KQM2X9VD");
  // The typed-ahead answer was dropped: join still waits.
  EXPECT_FALSE(WaitFor("Not linked", 300ms)) << screen_;
  EXPECT_EQ(server_.Requests("/link/v1/enroll/confirm").size(), 0u);
  Type("\x03");
  EXPECT_EQ(Exit(), 130) << screen_;
  EXPECT_NE(screen_.find("Stopped.\r\nThe request was withdrawn; nothing was linked."),
            std::string::npos)
      << screen_;
  EXPECT_EQ(server_.LastEnrolment()->state, "cancelled");
  EXPECT_TRUE(fs::exists(layout_.Path("device.key")));
}

TEST_F(JoinProgram, YesRefusedWithATerminalAround) {
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  StartAtTerminal(
      {"join", "7KQ-M2X-9VD", "--server", server_.Server(), "--expect-host", host, "--yes"}, true);
  EXPECT_EQ(Exit(), 2) << screen_;
  EXPECT_NE(screen_.find("error: --yes is refused while this command has a terminal"),
            std::string::npos)
      << screen_;
  EXPECT_EQ(server_.Requests("/link/v1/info").size(), 0u);
}

// With no terminal at all and the matching host, --yes answers; the link is saved, and with no
// service manager here the service cannot start (7).
TEST_F(JoinProgram, YesAcceptedWithoutATerminal) {
  server_.Approve(std::string(kDevice));
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  StartDetached(
      {"join", "7KQ-M2X-9VD", "--server", server_.Server(), "--expect-host", host, "--yes"});
  const int code = Exit();
  const std::string out = Slurp(root_ / "out"), err = Slurp(root_ / "err");
  EXPECT_EQ(code, 7) << out << err;
  EXPECT_NE(out.find("Continue? [y/N] y (--yes was given)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Linked. This computer is device d_abcdefghijklmnopqrstuA"),
            std::string::npos);
  EXPECT_NE(err.find("error: the link is saved, but the service did not start"), std::string::npos)
      << err;
  auto config = store::LoadConfig(layout_);
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->DeviceID, kDevice);
  EXPECT_TRUE(fs::exists(layout_.Path("device.key")));
}

// The echo is off while a secret is typed (line editing and the interrupt keys kept) and back
// afterwards, also when the read was cancelled.
TEST(ConsoleEcho, OffWhileASecretIsTypedAndBackAfter) {
  int controller = -1, console = -1;
  ASSERT_EQ(::openpty(&controller, &console, nullptr, nullptr, nullptr), 0);
  struct termios mode {};
  ASSERT_EQ(::tcgetattr(console, &mode), 0);
  ASSERT_TRUE(mode.c_lflag & ECHO);

  __gnu_cxx::stdio_filebuf<char> buffer(::dup(console), std::ios::in, 1);
  std::istream in(&buffer);
  const term::LineReader reader(in);
  std::ostringstream out;
  bool echo_seen_off = false;
  const term::EchoOffFunc echo_off = [&]() -> base::Result<term::Restore> {
    auto restore = connect::console::EchoOff(console);
    struct termios now {};
    ::tcgetattr(console, &now);
    echo_seen_off = !(now.c_lflag & ECHO) && (now.c_lflag & ICANON) && (now.c_lflag & ISIG);
    return restore;
  };

  boost::asio::io_context io;
  const base::Context root = base::Context::Background(io.get_executor());
  ASSERT_EQ(::write(controller, "hunter2\n", 8), 8);
  auto done =
      boost::asio::co_spawn(io, term::readSecret(root, reader, true, "Password: ", out, echo_off),
                            boost::asio::use_future);
  io.run();
  auto secret = done.get();
  ASSERT_TRUE(secret) << secret.error().Message();
  EXPECT_EQ(secret->View(), "hunter2");
  EXPECT_TRUE(echo_seen_off);
  ASSERT_EQ(::tcgetattr(console, &mode), 0);
  EXPECT_TRUE(mode.c_lflag & ECHO);
  EXPECT_EQ(out.str(), "Password: \n");

  // Cancelled while waiting: the echo is back all the same.
  const base::Context stopped = root.WithCancel();
  io.restart();
  auto cancelled = boost::asio::co_spawn(
      io, term::readSecret(stopped, reader, true, "Password: ", out, echo_off),
      boost::asio::use_future);
  std::thread([stopped] {
    std::this_thread::sleep_for(50ms);
    stopped.Cancel();
  }).detach();
  io.run();
  EXPECT_FALSE(cancelled.get());
  ASSERT_EQ(::tcgetattr(console, &mode), 0);
  EXPECT_TRUE(mode.c_lflag & ECHO);
  // The abandoned read ends with the first line; a new read takes its turn after it, so once
  // that one has the second line no read is left on the terminal that goes now.
  ASSERT_EQ(::write(controller, "x\ny\n", 4), 4);
  io.restart();
  auto after = boost::asio::co_spawn(io, reader.line(root), boost::asio::use_future);
  io.run();
  auto next = after.get();
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(*next, "y");
  ::close(console);
  ::close(controller);
}

}  // namespace
}  // namespace velmora
