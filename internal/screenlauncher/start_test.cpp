#include "internal/screenlauncher/start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/screenlauncher/testkit_test.h"

namespace velmora::screenlauncher {
namespace {

using testing::FakeConsole;
using testing::kPipe;
using testing::MemoryLog;
using testing::RunUntil;
using testing::ScriptedHelper;

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another account"

// The real platform, but the sign-in screen's processes are the ones the test names.
class SignInAs final : public System {
 public:
  explicit SignInAs(std::vector<std::uint32_t> pids) : pids_(std::move(pids)) {}
  Result<std::unique_ptr<Token>> SessionUserToken(const winsession::ConsoleSource& console,
                                                  std::uint32_t session) override {
    return real_.SessionUserToken(console, session);
  }
  Result<std::vector<std::uint32_t>> SignInProcesses(std::uint32_t) override { return pids_; }
  Result<std::unique_ptr<Token>> OpenToken(std::uint32_t pid) override {
    return real_.OpenToken(pid);
  }
  Result<std::unique_ptr<Token>> Duplicate(Token& token) override { return real_.Duplicate(token); }
  Result<std::unique_ptr<Helper>> Spawn(const base::Executor& executor, Token& token,
                                        const SpawnRequest& request) override {
    return real_.Spawn(executor, token, request);
  }
  PrivilegeToken& Own() override { return real_.Own(); }

 private:
  System& real_ = SystemPlatform();
  std::vector<std::uint32_t> pids_;
};

std::map<std::string, std::string> Status(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::map<std::string, std::string> fields;
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(" \t", colon + 1);
    fields[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return fields;
}

std::vector<std::string> OpenDescriptors(std::uint32_t pid) {
  std::vector<std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.push_back(entry.path().filename().string());
  }
  std::sort(fds.begin(), fds.end());
  return fds;
}

class StartTest : public ::testing::Test {
 protected:
  StartOptions Options() {
    return {.helper = helper_.Path(), .log = log::Logger(log_), .console = &console_};
  }
  // Waits until the helper has printed its line about itself.
  std::string FirstLine() {
    std::string line;
    RunUntil(io_, [&] {
      auto lines = log_->With("screen.helper.output");
      if (!lines.empty()) line = lines.front().attrs["line"];
      return !line.empty();
    });
    return line;
  }
  void Close(Helper& helper) {
    bool closed = false;
    boost::asio::co_spawn(
        io_,
        [&]() -> base::Task<void> {
          co_await helper.Close();
          closed = true;
        },
        boost::asio::detached);
    ASSERT_TRUE(RunUntil(io_, [&] { return closed; }));
  }

  boost::asio::io_context io_;
  FakeConsole console_;
  ScriptedHelper helper_;
  std::shared_ptr<MemoryLog> log_ = std::make_shared<MemoryLog>();
};

TEST_F(StartTest, HelperRunsAsTheConsoleUserWithNothingMore) {
  REQUIRE_ROOT();
  auto started = Start(io_.get_executor(), kPipe, "default", Options());
  ASSERT_TRUE(started) << started.error().word << ": " << started.error().err.Message();
  Helper& helper = **started;
  EXPECT_EQ(helper.Session(), 7U);
  EXPECT_EQ(helper.Desktop(), "default");
  const std::string line = FirstLine();
  EXPECT_NE(line.find("uid=65534 "), std::string::npos) << line;
  EXPECT_NE(line.find("caps=0000000000000000 "), std::string::npos) << line;
  EXPECT_NE(line.find("args=--connect " + kPipe + " --desktop default "), std::string::npos);
  EXPECT_NE(line.find("cwd=" + helper_.Dir() + " "), std::string::npos) << line;
  EXPECT_NE(line.find("display=:9 "), std::string::npos) << line;

  // Once it waits (as sleep): its own job, no capability in any set, and only its output and
  // an empty input inherited.
  ASSERT_TRUE(RunUntil(io_, [&] { return Status(helper.Pid())["Name"] == "sleep"; }));
  auto status = Status(helper.Pid());
  EXPECT_EQ(status["Uid"], "65534\t65534\t65534\t65534");
  EXPECT_EQ(status["CapPrm"], "0000000000000000");
  EXPECT_EQ(status["CapBnd"], "0000000000000000");
  EXPECT_EQ(status["NoNewPrivs"], "1");
  EXPECT_EQ(::getpgid(static_cast<pid_t>(helper.Pid())), static_cast<pid_t>(helper.Pid()));
  EXPECT_EQ(OpenDescriptors(helper.Pid()), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(helper.Pid()) + "/fd/0"),
            "/dev/null");

  EXPECT_FALSE(helper.Gone());
  bool killed = false;
  boost::asio::co_spawn(
      io_,
      [&]() -> base::Task<void> {
        co_await helper.Kill();
        killed = true;
      },
      boost::asio::detached);
  ASSERT_TRUE(RunUntil(io_, [&] { return killed; }));
  EXPECT_TRUE(helper.Gone());
  EXPECT_EQ(helper.ExitCode(), kKilledCode);
  Close(helper);
}

TEST_F(StartTest, OwnExitCodesAndAtMost300LinesOfOutput) {
  REQUIRE_ROOT();
  helper_.Mode("exit 20");
  auto exits = Start(io_.get_executor(), kPipe, "default", Options());
  ASSERT_TRUE(exits);
  ASSERT_TRUE(RunUntil(io_, [&] { return (*exits)->Gone(); }));
  EXPECT_EQ((*exits)->ExitCode(), 20U);
  Close(**exits);

  helper_.Mode("lines 1000");
  auto talks = Start(io_.get_executor(), kPipe, "default", Options());
  ASSERT_TRUE(talks);
  ASSERT_TRUE(RunUntil(io_, [&] { return !log_->With("screen.helper.output_capped").empty(); }));
  const auto lines = log_->With("screen.helper.output");
  ASSERT_EQ(lines.size(), 1U + 300U);  // the first helper's line, then 300 of the second
  EXPECT_EQ(lines[1].attrs.at("line").substr(0, 4), "uid=");
  EXPECT_EQ(lines.back().attrs.at("line"), "line 299");
  EXPECT_EQ(lines.back().attrs.at("pid"), std::to_string((*talks)->Pid()));
  const auto capped = log_->With("screen.helper.output_capped");
  ASSERT_EQ(capped.size(), 1U);
  EXPECT_EQ(capped[0].attrs.at("lines"), "300");
  Close(**talks);
}

TEST_F(StartTest, WinlogonRunsAsLocalSystemWithoutCapabilities) {
  REQUIRE_ROOT();
  SignInAs sign_in({static_cast<std::uint32_t>(::getpid())});
  StartOptions options = Options();
  options.system = &sign_in;
  auto started = Start(io_.get_executor(), kPipe, "winlogon", options);
  ASSERT_TRUE(started) << started.error().word << ": " << started.error().err.Message();
  const std::string line = FirstLine();
  EXPECT_NE(line.find("uid=0 "), std::string::npos) << line;
  EXPECT_NE(line.find("caps=0000000000000000 "), std::string::npos) << line;
  ASSERT_TRUE(RunUntil(io_, [&] { return Status((*started)->Pid())["Name"] == "sleep"; }));
  EXPECT_EQ(Status((*started)->Pid())["CapPrm"], "0000000000000000");
  Close(**started);
}

TEST_F(StartTest, EachCheckFailsWithItsWord) {
  struct Case {
    std::string pipe = kPipe;
    std::string desktop = "default";
    std::string helper{};
    std::uint32_t session = 7;
    std::string user = "nobody";
    std::vector<std::uint32_t> sign_in{};
    std::string word;
    std::string err;
  };
  const std::vector<Case> cases = {
      {.pipe = "\\\\.\\pipe\\velmora-helper-x",
       .word = "bad_request",
       .err = "not a helper pipe or desktop"},
      {.desktop = "attic", .word = "bad_request", .err = "not a helper pipe or desktop"},
      {.helper = "/nonexistent/velmora-screen",
       .word = "no_helper",
       .err = "the helper is not installed"},
      {.helper = "/tmp", .word = "no_helper", .err = "the helper is not installed"},
      {.session = winsession::kNoSession, .word = "no_session", .err = "no console session"},
      {.user = "", .word = "no_user", .err = "WTSQueryUserToken: nobody is signed in to session 7"},
      {.user = "root",
       .word = "no_token",
       .err = "the token is not of the account of this desktop"},
      {.desktop = "winlogon",
       .word = "no_token",
       .err = "no winlogon of LocalSystem in the console session"},
  };
  for (const Case& c : cases) {
    console_.Set(c.session, c.user);
    SignInAs sign_in(c.sign_in);
    StartOptions options = Options();
    if (!c.helper.empty()) options.helper = c.helper;
    options.system = &sign_in;
    auto started = Start(io_.get_executor(), c.pipe, c.desktop, options);
    ASSERT_FALSE(started) << c.word;
    EXPECT_EQ(started.error().word, c.word);
    EXPECT_EQ(started.error().err.Message(), c.err) << c.word;
  }
}

TEST(AccountOK, FitsTheAccountToTheDesktop) {
  EXPECT_TRUE(AccountOK("default", "S-1-22-1-1000"));
  EXPECT_FALSE(AccountOK("default", "S-1-5-18"));
  EXPECT_FALSE(AccountOK("default", ""));
  EXPECT_TRUE(AccountOK("winlogon", "S-1-5-18"));
  EXPECT_FALSE(AccountOK("winlogon", "S-1-22-1-1000"));
}

TEST(FirstSystem, TakesTheFirstLocalSystemTokenAndClosesTheOthers) {
  struct Tok {
    std::string user;
    std::shared_ptr<int> open_count;
    Tok(std::string u, std::shared_ptr<int> count) : user(std::move(u)), open_count(count) {
      ++*open_count;
    }
    ~Tok() { --*open_count; }
  };
  using TokPtr = std::unique_ptr<Tok>;
  auto open = std::make_shared<int>(0);
  const std::map<int, std::string> users = {{1, "S-1-22-1-5"}, {3, "S-1-5-18"}, {4, "S-1-5-18"}};
  const std::function<Result<TokPtr>(const int&)> opener = [&](const int& id) -> Result<TokPtr> {
    const auto it = users.find(id);
    if (it == users.end()) return base::Fail(base::Error("access denied"));
    return std::make_unique<Tok>(it->second, open);
  };
  const std::function<Result<std::string>(const TokPtr&)> user = [](const TokPtr& t) {
    return Result<std::string>(t->user);
  };
  auto found = FirstSystem<int, TokPtr>({1, 2, 3, 4}, opener, user);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->user, "S-1-5-18");
  EXPECT_EQ(*open, 1);  // only the one returned is open
  auto none = FirstSystem<int, TokPtr>({1, 2}, opener, user);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no winlogon of LocalSystem in the console session");
}

}  // namespace
}  // namespace velmora::screenlauncher
