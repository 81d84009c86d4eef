// The real velmora-connect unlink at a terminal (a pseudo-terminal whose other end the test
// holds), in a private mount namespace whose /var/lib holds this test's state folder: Ctrl-C at
// the question ends the program at once with nothing changed.
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "cmd/velmora-connect/process_testkit.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/layout.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kDevice = "d_abcdefghijklmnopqrstuA";

class UnlinkProgram : public connect::testkit::PrivateStateTest {
 protected:
  UnlinkProgram() : PrivateStateTest("velmora-unlink-pty-") {}

  void SetUp() override {
    PrivateStateTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    store::Config config;
    config.Server = "https://velmora.example";
    config.Target = "127.0.0.1:5900";
    config.DeviceID = std::string(kDevice);
    ASSERT_TRUE(store::SaveConfig(layout_, config));
    ASSERT_TRUE(store::CreateKey(layout_));
  }
  void TearDown() override {
    PrivateStateTest::TearDown();
    if (terminal_ >= 0) ::close(terminal_);
  }

  void Start() {
    pid_ = ::forkpty(&terminal_, nullptr, nullptr, nullptr);
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::unsetenv("VELMORA_SERVICE_NAME");
      ::unsetenv("VELMORA_SERVICE_FD");
      ::unsetenv("DISPLAY");
      char* argv[] = {const_cast<char*>(CONNECT_PROGRAM), const_cast<char*>("unlink"), nullptr};
      ::execv(CONNECT_PROGRAM, argv);
      ::_exit(127);
    }
  }
  // Reads the terminal until the text has appeared (or the limit passed, or it closed).
  bool WaitFor(std::string_view text, std::chrono::milliseconds limit = 10s) {
    return connect::testkit::ReadUntil(terminal_, screen_, text, limit);
  }
  int Exit(std::chrono::milliseconds limit = 10s) {
    return connect::testkit::AwaitExit(pid_, terminal_, screen_, limit);
  }
  bool Untouched() const {
    const auto config = store::LoadConfig(layout_);
    return config && *config && (*config)->DeviceID == kDevice && store::LoadKey(layout_);
  }

  int terminal_ = -1;
  std::string screen_;
};

TEST_F(UnlinkProgram, CtrlCAtTheQuestion) {
  Start();
  ASSERT_TRUE(WaitFor("Continue? [y/N] ")) << screen_;
  std::this_thread::sleep_for(100ms);  // the program is at its read
  ASSERT_EQ(::write(terminal_, "\x03", 1), 1);
  EXPECT_EQ(Exit(), 1) << screen_;
  EXPECT_NE(screen_.find("Nothing changed."), std::string::npos) << screen_;
  EXPECT_TRUE(Untouched());
}

TEST_F(UnlinkProgram, AnsweredNo) {
  Start();
  ASSERT_TRUE(
      WaitFor("This computer will no longer be reachable from velmora.example, and its "
              "key is deleted. Continue? [y/N] "))
      << screen_;
  ASSERT_EQ(::write(terminal_, "n\n", 2), 2);
  EXPECT_EQ(Exit(), 3) << screen_;
  EXPECT_NE(screen_.find("Nothing changed."), std::string::npos) << screen_;
  EXPECT_TRUE(Untouched());
}

}  // namespace
}  // namespace velmora
