// The real velmora-connect unlink at a terminal (a pseudo-terminal whose other end the test
// holds), in a private mount namespace whose /var/lib holds this test's state folder: Ctrl-C at
// the question ends the program at once with nothing changed.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/layout.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDevice = "d_abcdefghijklmnopqrstuA";

class UnlinkProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the state folder is the system's";
    root_ = fs::temp_directory_path() / ("velmora-unlink-pty-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "lib");
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    ASSERT_EQ(::mount((root_ / "lib").c_str(), "/var/lib", nullptr, MS_BIND, nullptr), 0);
    layout_.Dir = store::DefaultDir();
    ASSERT_TRUE(layout_.CreatePrivateDir());
    store::Config config;
    config.Server = "https://velmora.example";
    config.Target = "127.0.0.1:5900";
    config.DeviceID = std::string(kDevice);
    ASSERT_TRUE(store::SaveConfig(layout_, config));
    ASSERT_TRUE(store::CreateKey(layout_));
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (terminal_ >= 0) ::close(terminal_);
    if (!root_.empty()) {
      ::umount("/var/lib");
      fs::remove_all(root_);
    }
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
    const auto until = std::chrono::steady_clock::now() + limit;
    while (screen_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd wait{terminal_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[512];
      const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
      if (n <= 0) return screen_.find(text) != std::string::npos;
      screen_.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
  }
  int Exit(std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      WaitFor("\x01never", 20ms);  // keeps the terminal drained
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
    }
    return -1;
  }
  bool Untouched() const {
    const auto config = store::LoadConfig(layout_);
    return config && *config && (*config)->DeviceID == kDevice && store::LoadKey(layout_);
  }

  fs::path root_;
  store::Layout layout_;
  pid_t pid_ = -1;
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
