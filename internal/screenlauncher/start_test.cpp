#include "internal/screenlauncher/start.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/async.h"
#include "internal/screenlauncher/testkit_test.h"
#include "internal/winsession/console_posix.h"

namespace velmora::screenlauncher {
namespace {

using testing::FakeConsole;
using testing::kPipe;
using testing::MemoryLog;
using testing::RunUntil;
using testing::ScriptedHelper;

#define REQUIRE_ROOT() \
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another account"

// The real platform, but the sign-in screen's processes are the ones the test names, and the new
// process may raise a signal on itself just before exec, as its account could send it one there.
class SignInAs final : public System {
 public:
  explicit SignInAs(std::vector<std::uint32_t> pids, int raise_before_exec = 0)
      : pids_(std::move(pids)), raise_(raise_before_exec) {}
  Result<std::unique_ptr<Token>> SessionUserToken(const winsession::ConsoleSource& console,
                                                  std::uint32_t session) override {
    return real_.SessionUserToken(console, session);
  }
  Result<std::string> SignInAccount(const winsession::ConsoleSource& console,
                                    std::uint32_t session) override {
    return real_.SignInAccount(console, session);
  }
  Result<std::vector<std::uint32_t>> SignInProcesses(const winsession::ConsoleSource&,
                                                     std::uint32_t) override {
    return pids_;
  }
  Result<std::unique_ptr<Token>> OpenToken(std::uint32_t pid) override {
    return real_.OpenToken(pid);
  }
  Result<std::unique_ptr<Token>> Duplicate(Token& token) override { return real_.Duplicate(token); }
  Result<std::unique_ptr<Spawned>> Spawn(Token& token, const SpawnRequest& request) override {
    SpawnRequest changed = request;
    changed.raise_before_exec = raise_;
    return real_.Spawn(token, changed);
  }
  PrivilegeToken& Own() override { return real_.Own(); }

 private:
  System& real_ = SystemPlatform();
  std::vector<std::uint32_t> pids_;
  int raise_;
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
  Started Run(std::string pipe, std::string desktop, StartOptions options) {
    std::optional<Started> started;
    boost::asio::co_spawn(
        io_,
        [&]() -> base::Task<void> {
          auto starting = Start(std::move(pipe), std::move(desktop), std::move(options));
          started.emplace(co_await std::move(starting));
        },
        boost::asio::detached);
    EXPECT_TRUE(RunUntil(io_, [&] { return started.has_value(); }));
    if (!started) return std::unexpected(StartFailure{"", base::Error("the start never ended")});
    return std::move(*started);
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
  auto started = Run(kPipe, "default", Options());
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
  auto exits = Run(kPipe, "default", Options());
  ASSERT_TRUE(exits) << exits.error().word << ": " << exits.error().err.Message();
  ASSERT_TRUE(RunUntil(io_, [&] { return (*exits)->Gone(); }));
  EXPECT_EQ((*exits)->ExitCode(), 20U);
  Close(**exits);

  helper_.Mode("lines 1000");
  auto talks = Run(kPipe, "default", Options());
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

// A child that runs as nobody until killed, standing for a process of the greeter's session.
class NobodysProcess {
 public:
  NobodysProcess() {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgid(65534) == 0 && ::setuid(65534) == 0) ::pause();
      ::_exit(1);
    }
    // Until it has taken the account.
    RunUntil(io_, [&] { return Status(Pid())["Uid"].starts_with("65534"); });
  }
  ~NobodysProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::uint32_t Pid() const { return static_cast<std::uint32_t>(pid_); }

 private:
  boost::asio::io_context io_;
  pid_t pid_;
};

TEST_F(StartTest, WinlogonRunsAsTheGreetersAccountAndNeverAsRoot) {
  REQUIRE_ROOT();
  const NobodysProcess greeter;
  // Root's processes come first in the session: none of them may lend the helper its account.
  SignInAs sign_in({static_cast<std::uint32_t>(::getpid()), greeter.Pid()});
  StartOptions options = Options();
  options.system = &sign_in;

  console_.Set(7, "", "nobody");
  auto started = Run(kPipe, "winlogon", options);
  ASSERT_TRUE(started) << started.error().word << ": " << started.error().err.Message();
  const std::string line = FirstLine();
  EXPECT_NE(line.find("uid=65534 "), std::string::npos) << line;
  EXPECT_NE(line.find("caps=0000000000000000 "), std::string::npos) << line;
  EXPECT_NE(line.find("--desktop winlogon "), std::string::npos) << line;
  Close(**started);

  // A user's session shows no sign-in screen, whatever root processes it holds; a greeter that
  // runs as root lends none either.
  for (const auto& [user, greeter_account] :
       std::vector<std::pair<std::string, std::string>>{{"nobody", ""}, {"", "root"}}) {
    console_.Set(7, user, greeter_account);
    auto refused = Run(kPipe, "winlogon", options);
    ASSERT_FALSE(refused) << "a helper started as uid " << Status((*refused)->Pid())["Uid"];
    EXPECT_EQ(refused.error().word, "no_token") << refused.error().err.Message();
  }
}

TEST(SignInProcesses, FindsTheSessionByItsCgroupWhateverItsName) {
  REQUIRE_ROOT();
  std::string mount;
  {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      if (line.find(" - cgroup2 ") == std::string::npos) continue;
      std::istringstream fields(line);
      for (int i = 0; i < 5; ++i) fields >> mount;
      break;
    }
  }
  if (mount.empty()) GTEST_SKIP() << "no cgroup2 hierarchy to make a session's scope in";
  const std::filesystem::path scope = std::filesystem::path(mount) /
                                      ("velmora-test-" + std::to_string(::getpid())) /
                                      "session-c1.scope";
  std::filesystem::create_directories(scope);
  const pid_t member = ::fork();
  if (member == 0) {
    ::pause();
    ::_exit(0);
  }
  std::ofstream(scope / "cgroup.procs") << member;
  const auto pids = SystemPlatform().SignInProcesses(winsession::SystemConsole(),
                                                     *winsession::SessionNumber("c1"));
  ::kill(member, SIGKILL);
  ::waitpid(member, nullptr, 0);
  std::filesystem::remove(scope);
  std::filesystem::remove(scope.parent_path());
  ASSERT_TRUE(pids) << pids.error().Message();
  EXPECT_NE(std::find(pids->begin(), pids->end(), static_cast<std::uint32_t>(member)), pids->end());
  EXPECT_EQ(std::find(pids->begin(), pids->end(), static_cast<std::uint32_t>(::getpid())),
            pids->end());
}

// Whether a child of this process is still on its way to exec.
bool ChildSpawning() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    if (stat.find("(velmora-spawn)") == std::string::npos) continue;
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid()) return true;
  }
  return false;
}

TEST_F(StartTest, ANewProcessStoppedOrKilledBeforeItRunsFailsTheStartAndBlocksNothing) {
  REQUIRE_ROOT();
  const struct {
    int signal;
    std::string err;
  } cases[] = {
      {SIGSTOP, "CreateProcessAsUser: the process did not run the helper within 300ms"},
      {SIGKILL, "CreateProcessAsUser: the process ended before it ran the helper"},
  };
  for (const auto& c : cases) {
    SignInAs raising({}, c.signal);
    StartOptions options = Options();
    options.system = &raising;
    options.exec_wait = std::chrono::milliseconds(300);
    // The io thread goes on meanwhile.
    auto ticks = std::make_shared<int>(0);
    const base::Context ticking = base::Context::Background(io_.get_executor()).WithCancel();
    boost::asio::co_spawn(
        io_,
        [ticks, ticking]() -> base::Task<void> {
          for (;;) {
            auto pause = base::Sleep(ticking, std::chrono::milliseconds(10));
            if (!co_await std::move(pause)) co_return;
            ++*ticks;
          }
        },
        boost::asio::detached);
    auto started = Run(kPipe, "default", options);
    ticking.Cancel();
    ASSERT_FALSE(started) << strsignal(c.signal) << " in the window read as a start";
    EXPECT_EQ(started.error().word, "spawn");
    EXPECT_EQ(started.error().err.Message(), c.err);
    if (c.signal == SIGSTOP) {
      EXPECT_GE(*ticks, 10);
    }
    EXPECT_FALSE(ChildSpawning()) << "the process was left behind";
  }
  // The next start is not held up.
  auto started = Run(kPipe, "default", Options());
  ASSERT_TRUE(started) << started.error().err.Message();
  Close(**started);
}

TEST_F(StartTest, TheJobHoldsWhatTheHelperStartsInASessionOfItsOwn) {
  REQUIRE_ROOT();
  helper_.Mode("away");
  auto started = Run(kPipe, "default", Options());
  ASSERT_TRUE(started) << started.error().err.Message();
  pid_t away = 0;
  ASSERT_TRUE(RunUntil(io_, [&] {
    for (const auto& line : log_->With("screen.helper.output")) {
      if (line.attrs.at("line").starts_with("away="))
        away = std::stoi(line.attrs.at("line").substr(5));
    }
    return away > 0;
  }));
  ASSERT_TRUE(
      RunUntil(io_, [&] { return Status(static_cast<std::uint32_t>(away))["Name"] == "sleep"; }));
  ASSERT_NE(::getsid(away), ::getsid(static_cast<pid_t>((*started)->Pid())));
  Close(**started);
  EXPECT_TRUE(RunUntil(io_, [&] {
    auto status = Status(static_cast<std::uint32_t>(away));
    return status.empty() || status["State"].starts_with("Z");
  })) << "a process the helper started in a session of its own outlived its job";
}

TEST_F(StartTest, AnOutputLineOverTheCapIsDrainedNotCutOff) {
  REQUIRE_ROOT();
  helper_.Mode("long");
  auto started = Run(kPipe, "default", Options());
  ASSERT_TRUE(started) << started.error().err.Message();
  ASSERT_TRUE(RunUntil(io_, [&] { return (*started)->Gone(); }));
  EXPECT_EQ((*started)->ExitCode(), 0U) << "the helper met a closed output";
  for (const auto& line : log_->With("screen.helper.output")) {
    EXPECT_LE(line.attrs.at("line").size(), kOutputLineMax);
  }
  Close(**started);
}

TEST_F(StartTest, EachCheckFailsWithItsWord) {
  struct Case {
    std::string pipe = kPipe;
    std::string desktop = "default";
    std::string helper{};
    std::uint32_t session = 7;
    std::string user = "nobody";
    std::string greeter{};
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
       .user = "",
       .greeter = "nobody",
       .word = "no_token",
       .err = "no winlogon of LocalSystem in the console session"},
      {.desktop = "winlogon", .word = "no_token", .err = "session 7 shows no sign-in screen"},
  };
  for (const Case& c : cases) {
    console_.Set(c.session, c.user, c.greeter);
    SignInAs sign_in(c.sign_in);
    StartOptions options = Options();
    if (!c.helper.empty()) options.helper = c.helper;
    options.system = &sign_in;
    auto started = Run(c.pipe, c.desktop, options);
    ASSERT_FALSE(started) << c.word;
    EXPECT_EQ(started.error().word, c.word);
    EXPECT_EQ(started.error().err.Message(), c.err) << c.word;
  }
}

TEST(AccountOK, FitsTheAccountToTheDesktop) {
  EXPECT_TRUE(AccountOK("default", "S-1-22-1-1000", ""));
  EXPECT_FALSE(AccountOK("default", "S-1-5-18", ""));
  EXPECT_FALSE(AccountOK("default", "", ""));
  EXPECT_TRUE(AccountOK("winlogon", "S-1-5-18", "S-1-5-18"));
  EXPECT_FALSE(AccountOK("winlogon", "S-1-22-1-1000", "S-1-5-18"));
  EXPECT_TRUE(AccountOK("winlogon", "S-1-22-1-110", "S-1-22-1-110"));
  EXPECT_FALSE(AccountOK("winlogon", "S-1-5-18", "S-1-22-1-110"));
  EXPECT_FALSE(AccountOK("winlogon", "", ""));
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
