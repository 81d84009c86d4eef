#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "screen-helper/src/desktop/hardening.h"
#include "screen-helper/src/desktop/input_desktop.h"
#include "screen-helper/tests/process.h"

namespace velmora::helper::desktop {
namespace {

using Verdict = DesktopVerdict;
const std::optional<std::string> kNone;

TEST(ClassifyDesktopTest, ComparesTheInputDesktopWithTheChoice) {
  struct Case {
    DesktopChoice choice;
    std::optional<std::string> name;
    std::optional<std::string> owner;
    Verdict verdict;
  };
  const auto kDefault = DesktopChoice::kDefault;
  const auto kWinlogon = DesktopChoice::kWinlogon;
  const std::vector<Case> cases = {
      {kDefault, kNone, kNone, Verdict::kSwitchToSecure},
      {kDefault, "Default", kNone, Verdict::kMatches},
      {kDefault, "dEFAULT", "S-1-5-21-1", Verdict::kMatches},
      {kDefault, "Winlogon", "S-1-5-18", Verdict::kSwitchToSecure},
      {kDefault, "SCREEN-SAVER", kNone, Verdict::kSwitchToSecure},
      {kDefault, "Defaulx", kNone, Verdict::kRefused},  // seven letters, not "Default"
      {kDefault, "?", kNone, Verdict::kRefused},
      {kWinlogon, kNone, kNone, Verdict::kRefused},
      {kWinlogon, "winlogon", "S-1-5-18", Verdict::kMatches},
      {kWinlogon, "Screen-saver", "S-1-5-32-544", Verdict::kMatches},
      {kWinlogon, "Winlogon", "S-1-5-21-1-2-3-1001", Verdict::kRefused},
      {kWinlogon, "Winlogon", kNone, Verdict::kRefused},
      {kWinlogon, "Winlogon", "s-1-5-18", Verdict::kRefused},  // SIDs compare exactly
      {kWinlogon, "Default", kNone, Verdict::kSwitchToUser},
      {kWinlogon, "Other", "S-1-5-18", Verdict::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.value_or("(none)") + " " + c.owner.value_or("(none)"));
    EXPECT_EQ(ClassifyDesktop(c.choice, c.name, c.owner), c.verdict);
  }
}

struct Exited {
  HelperExitCode code;
};

// A platform whose input desktop the test sets; ending the process throws instead.
class FakePlatform final : public DesktopPlatform {
 public:
  base::Result<InputDesktop> OpenInputDesktop() override {
    ++opened;
    if (!name) return base::Fail("OpenInputDesktop: Access is denied. (0x80070005)");
    return InputDesktop{DesktopHandle(std::make_shared<int>(opened)), *name, owner};
  }
  base::Result<void> SetThreadDesktop(const DesktopHandle& handle) override {
    if (bind_fails) return base::Fail("SetThreadDesktop: refused (0x80070005)");
    bound = *static_cast<int*>(handle.Get());
    return {};
  }
  [[noreturn]] void ExitProcess(HelperExitCode code) override { throw Exited{code}; }

  std::optional<std::string> name = "Default";
  std::optional<std::string> owner;
  bool bind_fails = false;
  int opened = 0;
  int bound = 0;
};

TEST(InputDesktopWatchTest, FollowsTheInputDesktopWithoutAChoice) {
  FakePlatform platform;
  MemoryLog log;
  CaptureDesktop desktop;
  EXPECT_EQ(InputDesktopWatch(desktop, std::nullopt, log, platform), DesktopChange::kChanged);
  EXPECT_EQ(desktop.name, "Default");
  EXPECT_EQ(desktop.owner, "?");
  EXPECT_EQ(platform.bound, 1);
  // The same name again: the new handle is dropped and the binding stays.
  EXPECT_EQ(InputDesktopWatch(desktop, std::nullopt, log, platform), DesktopChange::kUnchanged);
  EXPECT_EQ(platform.bound, 1);
  // A name that differs only in case is another desktop here.
  platform.name = "DEFAULT";
  platform.owner = "S-1-5-21-7";
  EXPECT_EQ(InputDesktopWatch(desktop, std::nullopt, log, platform), DesktopChange::kChanged);
  EXPECT_EQ(platform.bound, 3);
  EXPECT_EQ(desktop.owner, "S-1-5-21-7");
  // A secure desktop the process cannot open is only an error without a choice.
  platform.name.reset();
  EXPECT_EQ(InputDesktopWatch(desktop, std::nullopt, log, platform).error(),
            "OpenInputDesktop: Access is denied. (0x80070005)");
  // A failed binding leaves the record on the old desktop.
  platform.name = "Winlogon";
  platform.bind_fails = true;
  EXPECT_EQ(InputDesktopWatch(desktop, std::nullopt, log, platform).error(),
            "SetThreadDesktop: refused (0x80070005)");
  EXPECT_EQ(desktop.name, "DEFAULT");
  EXPECT_TRUE(log.Lines().empty());
}

TEST(InputDesktopWatchTest, EndsTheProcessForTheOtherKindAfterReleasingInput) {
  struct Case {
    DesktopChoice choice;
    std::optional<std::string> name;
    std::optional<std::string> owner;
    HelperExitCode code;
    std::string line;
  };
  const std::vector<Case> cases = {
      {DesktopChoice::kDefault, std::nullopt, std::nullopt, HelperExitCode::kNeedsWinlogon,
       "screen.helper.desktop_switch needs=Secure input=? owner=?"},
      {DesktopChoice::kWinlogon, "Default", "S-1-5-21-9", HelperExitCode::kNeedsDefault,
       "screen.helper.desktop_switch needs=User input=Default owner=S-1-5-21-9"},
      {DesktopChoice::kWinlogon, "Winlogon", "S-1-5-21-9", HelperExitCode::kRefused,
       "screen.helper.desktop_refused input=Winlogon owner=S-1-5-21-9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakePlatform platform;
    platform.name = c.name;
    platform.owner = c.owner;
    MemoryLog log;
    CaptureDesktop desktop;
    int released = 0;
    try {
      (void)InputDesktopWatch(desktop, c.choice, log, platform, [&] { ++released; });
      ADD_FAILURE() << "the process was not ended";
    } catch (const Exited& exited) {
      EXPECT_EQ(exited.code, c.code);
    }
    EXPECT_EQ(released, 1);
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    EXPECT_FALSE(desktop.handle);
  }
  // The chosen kind binds as without a choice.
  FakePlatform platform;
  platform.name = "Winlogon";
  platform.owner = "S-1-5-18";
  MemoryLog log;
  CaptureDesktop desktop;
  EXPECT_EQ(InputDesktopWatch(desktop, DesktopChoice::kWinlogon, log, platform),
            DesktopChange::kChanged);
  EXPECT_EQ(desktop.owner, "S-1-5-18");
}

TEST(X11DesktopPlatformTest, ReadsTheInputDesktopFromTheRootWindow) {
  testing::Xvfb xvfb;
  ASSERT_FALSE(xvfb.Display().empty()) << "Xvfb did not start (scripts/bootstrap installs it)";
  auto platform = MakeDesktopPlatform(xvfb.Display());
  auto plain = platform->OpenInputDesktop();
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(plain->name, "Default");
  EXPECT_EQ(plain->owner, std::nullopt);
  EXPECT_TRUE(platform->SetThreadDesktop(plain->handle));

  ASSERT_TRUE(xvfb.SetRootProperty(std::string(kInputDesktopProperty), "Winlogon\nforged"));
  ASSERT_TRUE(xvfb.SetRootProperty(std::string(kInputDesktopOwnerProperty), "S-1-5-18"));
  auto secure = platform->OpenInputDesktop();
  ASSERT_TRUE(secure);
  EXPECT_EQ(secure->name, "Winlogon?forged");  // one log line, whatever the display says
  EXPECT_EQ(secure->owner, "S-1-5-18");

  ASSERT_TRUE(xvfb.SetRootProperty(std::string(kInputDesktopProperty), ""));
  auto denied = platform->OpenInputDesktop();
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().Message(), "OpenInputDesktop: Permission denied (0x0000000D)");

  auto nowhere = MakeDesktopPlatform(":65000")->OpenInputDesktop();
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().Message(),
            "OpenInputDesktop: cannot open the X display \":65000\" (0x0000006F)");
}

TEST(HardeningTest, MakesTheProcessNotDumpable) {
  // In a child, so the test process itself stays as it was.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    MemoryLog log;
    auto stamped = ThreadDaclStamp(log);
    const auto lines = log.Lines();
    const bool ok = stamped && prctl(PR_GET_DUMPABLE) == 0 && lines.size() == 1 &&
                    lines[0] == "screen.helper.threads_restamped done=1 kept=0";
    _exit(ok ? 0 : 1);
  }
  close(out[0]);
  close(out[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace velmora::helper::desktop
