// The entry's pieces in the process: dispatch, the usage text and its wording, the hold prompt,
// the start check, stop contexts, the system's name, the direct-path switch and the run's
// loggers.
#include "cmd/velmora-connect/dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/velmora-connect/app.h"
#include "cmd/velmora-connect/logs.h"
#include "cmd/velmora-connect/os_name.h"
#include "cmd/velmora-connect/serve.h"
#include "cmd/velmora-connect/stop_context.h"
#include "internal/store/test_folder.h"

namespace velmora::connect {
namespace {

namespace fs = std::filesystem;

struct Console {
  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in;
  app a;

  explicit Console(std::string input = {}) : in(std::move(input)) {
    a.out = &out;
    a.errOut = &err;
    a.in = &in;
    a.version = "1.75.0";
  }
  int Run(Args args) { return runApp(std::move(args), a); }
};

constexpr std::string_view kPrompt = "\nPress Enter to close this window.";

TEST(Dispatch, NoCommandOrAnUnknownOneGivesTheUsage) {
  const std::string usage = osText(usageText());
  {
    Console c;
    EXPECT_EQ(c.Run({}), 2);
    EXPECT_EQ(c.err.str(), usage);
    EXPECT_EQ(c.out.str(), "");
  }
  // Words are compared exactly.
  for (const std::string word : {"Run", "VERSION", "bogus\t\"word\"", "--version"}) {
    Console c;
    EXPECT_EQ(c.Run({word, "x"}), 2) << word;
    EXPECT_EQ(c.err.str(), "unknown command " + quoteText(word) + "\n\n" + usage);
  }
  Console c;
  c.Run({"bogus\t\"word\""});
  EXPECT_EQ(c.err.str().substr(0, 33), "unknown command \"bogus\\t\\\"word\\\"\"");
}

TEST(Dispatch, HoldWaitsForEnterOnEveryWayOut) {
  {
    Console c("\nleft for later\n");
    EXPECT_EQ(c.Run({"--hold"}), 2);
    EXPECT_EQ(c.err.str(), osText(usageText()));
    EXPECT_EQ(c.out.str(), kPrompt);
    std::string rest;
    std::getline(c.in, rest);
    EXPECT_EQ(rest, "left for later") << "the prompt reads one line only";
  }
  {
    // The second --hold is the command word.
    Console c("\n");
    EXPECT_EQ(c.Run({"--hold", "--hold"}), 2);
    EXPECT_EQ(c.err.str().rfind("unknown command \"--hold\"\n\n", 0), 0u);
    EXPECT_EQ(c.out.str(), kPrompt);
  }
  {
    // The end of input ends the wait too; the command's result stands.
    Console c;
    EXPECT_EQ(c.Run({"--hold", "version"}), 0);
    EXPECT_EQ(c.out.str(), versionLine("1.75.0") + std::string(kPrompt));
  }
}

TEST(Dispatch, VersionAndTheWordsOfOtherSystems) {
  Console v;
  EXPECT_EQ(v.Run({"version", "--json", "extra"}), 0);
  EXPECT_EQ(v.out.str(), "velmora-connect 1.75.0 (windows/amd64), protocol 1\n");
  for (const auto& [word, line] : {std::pair{"screen-agent", "screen-agent is for Linux only\n"},
                                   std::pair{"screen-guard", "screen-guard is for Linux only\n"}}) {
    Console c;
    EXPECT_EQ(c.Run({word, "up"}), 2);
    EXPECT_EQ(c.err.str(), line);
    EXPECT_EQ(c.out.str(), "");
  }
}

TEST(Wording, OneLeftToRightPass) {
  const std::pair<std::string, std::string> cases[] = {
      {"service (systemd on Linux) (needs sudo)", "service (a Windows service) (as administrator)"},
      {"pause (sudo)", "pause (as administrator)"},
      {"status (no sudo)", "status (no sudo)"},
      {"run sudo velmora-connect join", "run velmora-connect join"},
      {"sudo (sudo)sudo", "(as administrator)sudo"},
      {"(needs sudo )", "(needs )"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(osText(text), want) << text;
}

TEST(Usage, EntriesInOrderAndWordedForThisSystem) {
  const std::string usage = osText(usageText());
  EXPECT_EQ(usage.rfind("usage: velmora-connect <command>\n\ncommands:\n", 0), 0u);
  EXPECT_TRUE(usage.ends_with("\n"));
  std::size_t at = 0;
  for (const std::string_view synopsis :
       {"install",
        "join --browser [--server URL] [--window]",
        "join XXX-XXX-XXX [--server URL] [--expect-host HOST --yes]",
        "uninstall",
        "status [--json]",
        "diagnose [--json]",
        "check-screen [--wait SECONDS]",
        "screen use <name>",
        "server show",
        "server set <url>",
        "proxy show",
        "proxy set <url> [--password-stdin]",
        "proxy clear",
        "proxy test <url> [--password-stdin] [--json]",
        "check [--json]",
        "support send --json",
        "startup on|off|show [--json]",
        "pause",
        "resume",
        "off",
        "on",
        "run",
        "screen-agent",
        "screen-guard up|down",
        "version"}) {
    const std::string entry = "\n  " + std::string(synopsis);
    auto found = usage.find(entry, at);
    // The synopsis whole: a blank or the line's end follows it.
    while (found != std::string::npos && usage[found + entry.size()] != ' ' &&
           usage[found + entry.size()] != '\n') {
      found = usage.find(entry, found + 1);
    }
    ASSERT_NE(found, std::string::npos) << synopsis;
    at = found + 1;
  }
  const std::string install = usage.substr(usage.find("\n  install"), 200);
  EXPECT_NE(install.find("(a Windows service)"), std::string::npos) << install;
  EXPECT_NE(install.find("(as administrator)"), std::string::npos) << install;
  EXPECT_NE(usage.find("(no sudo)"), std::string::npos);
  EXPECT_EQ(usage.find("(sudo)"), std::string::npos);
  // Every description line starts in column 22.
  std::istringstream lines(usage);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("  ")) continue;
    const auto gap = line.find("  ", 2);
    if (gap == std::string::npos) continue;
    EXPECT_EQ(line.find_first_not_of(' ', gap), 22u) << line;
  }
  EXPECT_GT(usage.size(), 2000u);
}

TEST(Quoted, EscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoteText("a\"b\\c\n\x01\x7f"), R"("a\"b\\c\n\x01\x7f")");
  EXPECT_EQ(quoteText("on"), "\"on\"");
}

TEST(OsName, FromTheBuildAndTheEdition) {
  const struct {
    std::uint32_t build;
    std::string edition;
    std::string name;
  } cases[] = {
      {22000, "Professional", "windows 11 Pro"},
      {21999, "Core", "windows 10 Home"},
      {10240, "EnterpriseS", "windows 10 EnterpriseS"},
      {10239, "", "windows"},
      {22631, "ServerDatacenter", "windows 11"},
      {0, "Education", "windows Education"},
      {19045, "CoreCountrySpecific", "windows 10 Home"},
      {19045, "ProfessionalWorkstation", "windows 10 Pro"},
  };
  for (const auto& c : cases) EXPECT_EQ(osNameOf(c.build, c.edition), c.name) << c.build;
}

TEST(StopContext, TheListedSignalsEndItAndOthersAreNotCaught) {
  int seen = 0;
  const int code = runWithStop(kStopNoQuit, [&](base::Context ctx) -> base::Task<int> {
    ::raise(SIGHUP);
    ::raise(SIGHUP);  // a second one is taken too
    co_await ctx.Wait();
    seen = base::Is(*ctx.Cause(), ErrStopSignal) ? 1 : 0;
    co_return 130;
  });
  EXPECT_EQ(code, 130);
  EXPECT_EQ(seen, 1);
  // A background context never ends; the body's result is the code.
  EXPECT_EQ(
      runWithStop({}, [](base::Context ctx) -> base::Task<int> { co_return ctx.Done() ? 1 : 7; }),
      7);
}

class StateFolder : public store::testing::StateFolderTest {};

TEST_F(StateFolder, TheStartCheckPassesAFolderNotSetUpAndNamesAProblem) {
  app a;
  a.layout = layout_;
  EXPECT_TRUE(runCheck(a)) << "not set up yet";
  MakeFolder();
  EXPECT_TRUE(runCheck(a));
  Plant(layout_.Path("config.json"), "{\"server\": 7}");
  const auto checked = runCheck(a);
  ASSERT_FALSE(checked);
  EXPECT_NE(checked.error().Message().find("config.json"), std::string::npos)
      << checked.error().Message();
}

TEST_F(StateFolder, TheServiceLogsFolderMustBeAPlainFolder) {
  MakeFolder();
  const std::string logs = layout_.Path("logs");
  {
    RunLog opened = newWindowsServiceLogger(layout_);
    opened.log.Info("hello", {{"cause", "fine"}});
    opened.close();
    EXPECT_NE(Contents(logs + "/service.log").find("level=INFO msg=hello cause=fine"),
              std::string::npos);
    EXPECT_NE(Contents(logs + "/session.log").find("\"msg\":\"hello\""), std::string::npos);
  }
  // A link in its place: nothing is written anywhere.
  fs::remove_all(logs);
  const std::string elsewhere = root_ + "/elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, logs);
  RunLog opened = newWindowsServiceLogger(layout_);
  opened.log.Info("hello");
  opened.close();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(StateFolder, TheForegroundLogsToItsWriterAndASessionLogWhereAsked) {
  const std::string dir = root_ + "/journal";
  fs::create_directory(dir);
  const struct {
    std::string value;
    std::string warning;  // empty: none
    bool session;
  } cases[] = {
      {"", "", false},
      {"relative/logs", "LOGS_DIRECTORY is not an absolute path", false},
      {dir, "", true},
      {root_ + "/missing", "events go to the journal only", false},
  };
  for (const auto& c : cases) {
    fs::remove(dir + "/session.log");
    std::ostringstream err;
    RunLog opened = newServiceLogger(err, c.value);
    opened.log.Info("connector started", {{"version", "1.75.0"}});
    opened.close();
    if (c.warning.empty()) {
      EXPECT_EQ(err.str().find("WARN"), std::string::npos) << c.value << err.str();
    } else {
      EXPECT_NE(err.str().find(c.warning), std::string::npos) << c.value << err.str();
    }
    EXPECT_NE(err.str().find("level=INFO msg=\"connector started\" version=1.75.0"),
              std::string::npos)
        << err.str();
    EXPECT_EQ(fs::exists(dir + "/session.log"), c.session) << c.value;
  }
}

TEST(DirectSwitch, OnlyOffIsKnown) {
  const struct {
    const char* value;  // null: unset
    bool off;
    bool fails;
  } cases[] = {{nullptr, false, false},
               {"", false, false},
               {"off", true, false},
               {"OFF", true, true},
               {"on", true, true}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      ::unsetenv("VELMORA_DIRECT");
    } else {
      ::setenv("VELMORA_DIRECT", c.value, 1);
    }
    const auto off = directOff();
    EXPECT_EQ(!off, c.fails) << (c.value ? c.value : "unset");
    if (off) {
      EXPECT_EQ(*off, c.off);
    }
    if (!off) {
      EXPECT_EQ(off.error().Message(), std::string("VELMORA_DIRECT=") + quoteText(c.value) +
                                           ": only \"off\" is known (or leave it unset)");
    }
    EXPECT_EQ(directFactory(log::Logger::Discard()) == nullptr, c.fails || c.off);
  }
  ::unsetenv("VELMORA_DIRECT");
}

}  // namespace
}  // namespace velmora::connect
