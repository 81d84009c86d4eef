#include "internal/winsession/console_posix.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <utmp.h>

#include <cstring>
#include <filesystem>
#include <fstream>

namespace velmora::winsession {
namespace {

namespace fs = std::filesystem;

class LinuxConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("winsession-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    paths_ = {.run = (root_ / "systemd").string(),
              .active_tty = (root_ / "active").string(),
              .utmp = (root_ / "utmp").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  void Put(const fs::path& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << text;
  }

  void Login(short type, const char* line, const char* user) {
    struct utmp record {};
    record.ut_type = type;
    std::strncpy(record.ut_line, line, sizeof record.ut_line);
    std::strncpy(record.ut_user, user, sizeof record.ut_user);
    std::ofstream(root_ / "utmp", std::ios::app | std::ios::binary)
        .write(reinterpret_cast<const char*>(&record), sizeof record);
  }

  fs::path root_;
  ConsolePaths paths_;
};

TEST_F(LinuxConsoleTest, LogindsActiveSessionOfTheSeat) {
  Put("systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=4\nACTIVE_UID=65534\nSESSIONS=c1 4\n");
  Put("systemd/sessions/4",
      "UID=65534\nUSER=nobody\nACTIVE=1\nTYPE=x11\nCLASS=user\nSEAT=seat0\nDISPLAY=:7\n");
  Put("systemd/sessions/c1", "UID=110\nUSER=lightdm\nCLASS=greeter\nSEAT=seat0\nDISPLAY=:0\n");
  const LinuxConsole console(paths_);
  EXPECT_EQ(console.Console(), 4U);
  EXPECT_EQ(console.User(4), (Account{.domain = "", .user = "nobody"}));
  EXPECT_EQ(console.Display(4), ":7");
  EXPECT_EQ(ConsoleUserSID(console).value(), "S-1-22-1-65534");
  EXPECT_EQ(console.SignInAccount(4), Account{}) << "a user's session shows no sign-in screen";
  EXPECT_FALSE(SignInSID(console));

  // The greeter's session: a session, and nobody signed in.
  Put("systemd/seats/seat0", "IS_SEAT0=1\nACTIVE=c1\n");
  EXPECT_EQ(console.Console(), 0x80000001U);
  EXPECT_EQ(console.User(0x80000001U), Account{});
  EXPECT_EQ(console.Display(0x80000001U), ":0");
  EXPECT_TRUE(base::Is(ConsoleUserSID(console).error(), ErrNobodySignedIn));
  EXPECT_EQ(console.SignInAccount(0x80000001U), (Account{.domain = "", .user = "lightdm"}));

  // During a switch no session is active.
  Put("systemd/seats/seat0", "IS_SEAT0=1\n");
  EXPECT_EQ(console.Console(), kNoSession);
  EXPECT_TRUE(base::Is(ConsoleUserSID(console).error(), ErrNobodySignedIn));
}

TEST_F(LinuxConsoleTest, WithoutLogindTheActiveTerminalsLogin) {
  Put("active", "tty2\n");
  Login(USER_PROCESS, "tty1", "someone");
  Login(LOGIN_PROCESS, "tty2", "LOGIN");
  const LinuxConsole console(paths_);
  EXPECT_EQ(console.Console(), 2U);
  EXPECT_TRUE(base::Is(ConsoleUserSID(console).error(), ErrNobodySignedIn));

  Login(USER_PROCESS, "tty2", "root");
  EXPECT_EQ(ConsoleUserSID(console).value(), "S-1-5-18");
  Login(DEAD_PROCESS, "tty2", "");
  EXPECT_TRUE(base::Is(ConsoleUserSID(console).error(), ErrNobodySignedIn));

  fs::remove(root_ / "active");
  EXPECT_EQ(console.Console(), kNoSession);
}

TEST(SessionNumber, RoundTripsLogindNames) {
  for (std::string_view name : {"1", "42", "c1", "c77"}) {
    auto n = SessionNumber(name);
    ASSERT_TRUE(n) << name;
    EXPECT_NE(*n, 0U);
    EXPECT_NE(*n, kNoSession);
    EXPECT_EQ(SessionName(*n), name);
  }
  for (std::string_view name : {"", "0", "c0", "c", "x1", "1a", "2147483648"}) {
    EXPECT_FALSE(SessionNumber(name)) << name;
  }
}

TEST(LookupAccount, PasswdEntriesByNameOrThisComputersName) {
  const LinuxConsole console;
  EXPECT_EQ(console.LookupAccount("nobody").value(), "S-1-22-1-65534");
  EXPECT_EQ(console.LookupAccount("root").value(), "S-1-5-18");
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  EXPECT_EQ(console.LookupAccount(std::string(host) + "\\nobody").value(), "S-1-22-1-65534");
  EXPECT_FALSE(console.LookupAccount("ELSEWHERE-DOMAIN\\nobody"));
  EXPECT_FALSE(console.LookupAccount("no-such-account-here"));
}

}  // namespace
}  // namespace velmora::winsession
