// The launcher program as the service manager starts it, with real processes: the connector's
// identity (root with the connector's service group) and a client without it, a scripted
// program in place of the screen helper, and the console given by files in a private mount
// namespace.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "internal/launchproto/lines.h"
#include "internal/launchproto/protocol.h"
#include "internal/winpipe/pipe.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using launchproto::Event;

const std::string kHelperPipe = R"(\\.\pipe\velmora-helper-abcdefghijklmnopqrstuv)";

std::string Slurp(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Put(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

// A free system group id for the connector's service group.
gid_t FreeSystemGid() {
  for (gid_t gid = 999; gid > 100; --gid) {
    if (::getgrgid(gid) == nullptr) return gid;
  }
  return 0;
}

bool Alive(pid_t pid) {
  const std::string status = Slurp("/proc/" + std::to_string(pid) + "/status");
  return !status.empty() && status.find("State:\tZ") == std::string::npos;
}

class Launcher : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the launcher runs as the system account";
    root_ = fs::temp_directory_path() / ("velmora-launcher-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0755));

    // The connector's service group, the state folder and the console, in this test alone, and
    // a network namespace of its own, so the launcher pipe's name is this test's alone.
    ASSERT_EQ(::unshare(CLONE_NEWNS | CLONE_NEWNET), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    connector_gid_ = FreeSystemGid();
    ASSERT_NE(connector_gid_, 0U);
    Put(root_ / "group",
        Slurp("/etc/group") + "velmora-connect:x:" + std::to_string(connector_gid_) + ":\n");
    fs::create_directories(root_ / "lib/velmora-connect/logs");
    fs::permissions(root_ / "lib/velmora-connect", fs::perms(0700));
    fs::create_directories(root_ / "run");
    Console("7", "user");
    for (const auto& [from, to] : std::map<std::string, std::string>{
             {"group", "/etc/group"}, {"lib", "/var/lib"}, {"run", "/run"}}) {
      ASSERT_EQ(::mount((root_ / from).c_str(), to.c_str(), nullptr, MS_BIND, nullptr), 0) << to;
    }

    // The program and the stand-in for the screen helper beside it.
    fs::create_directories(root_ / "bin");
    fs::permissions(root_ / "bin", fs::perms(0755));
    fs::copy_file(LAUNCHER_PROGRAM, root_ / "bin/velmora-screen-launcher");
    Put(root_ / "bin/velmora-screen.exe", R"(#!/bin/sh
printf '%s\n' "uid=$(id -u) args=$*"
mode=$(cat ./mode 2>/dev/null)
case "$mode" in
  exit*) exit ${mode#exit } ;;
  away) setsid sleep 600 & echo "away=$!" ;;
esac
exec sleep 600
)",
        fs::perms(0755));
    StartLauncher();
  }

  void TearDown() override {
    if (launcher_ > 0) {
      ::kill(launcher_, SIGKILL);
      ::waitpid(launcher_, nullptr, 0);
    }
    if (manager_ >= 0) ::close(manager_);
    ::umount("/etc/group");
    ::umount("/var/lib");
    ::umount("/run");
    fs::remove_all(root_);
  }

  // The console: the active session of seat0 and the class of its session ("user" signed in,
  // "greeter" the sign-in screen); no session at all when active is empty.
  void Console(const std::string& active, const std::string& klass) {
    Put(root_ / "run/systemd/seats/seat0",
        active.empty() ? "IS_SEAT0=1\n" : "IS_SEAT0=1\nACTIVE=" + active + "\n");
    Put(root_ / "run/systemd/sessions/7", "USER=nobody\nCLASS=" + klass + "\nDISPLAY=:9\n");
  }
  void Mode(const std::string& mode) { Put(root_ / "bin/mode", mode); }

  void StartLauncher() {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends), 0);
    manager_ = ends[0];
    launcher_ = ::fork();
    if (launcher_ == 0) {
      const int fd = ::fcntl(ends[1], F_DUPFD, 3);  // inherited: no close-on-exec
      ::setenv("VELMORA_SERVICE_NAME", "velmora-screen-launcher", 1);
      ::setenv("VELMORA_SERVICE_FD", std::to_string(fd).c_str(), 1);
      const std::string program = (root_ / "bin/velmora-screen-launcher").string();
      ::execl(program.c_str(), program.c_str(), "run", nullptr);
      ::_exit(127);
    }
    ::close(ends[1]);
    ASSERT_EQ(Status(), "status start_pending none 0 0");
    ASSERT_EQ(Status(), "status running stop,shutdown 0 0");
  }

  // The next status line the launcher reports to the manager.
  std::string Status() {
    struct pollfd wait {
      manager_, POLLIN, 0
    };
    if (::poll(&wait, 1, 10000) != 1) return "no status";
    char line[128] = {};
    return ::recv(manager_, line, sizeof line - 1, 0) > 0 ? line : "no status";
  }

  // Dials as the connector's service (root with its group), or as root alone.
  winpipe::Conn Dial(bool connector = true) {
    const gid_t groups[] = {connector_gid_};
    EXPECT_EQ(::setgroups(connector ? 1 : 0, groups), 0);
    auto conn = winpipe::Dial(launchproto::kLauncherPipe,
                              std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(::setgroups(0, nullptr), 0);
    EXPECT_TRUE(conn) << conn.error().Message();
    return std::move(*conn);
  }

  static void Send(winpipe::Conn& conn, const std::string& line) {
    ASSERT_TRUE(
        conn.Write(std::span(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())));
  }
  static void Start(winpipe::Conn& conn, const std::string& desktop = "default") {
    Send(conn, launchproto::Encode(
                   launchproto::Request{.op = "start", .pipe = kHelperPipe, .desktop = desktop})
                   .value());
  }

  // Every line the launcher writes until it closes the connection.
  static std::vector<std::string> Lines(winpipe::Conn& conn) {
    conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    launchproto::Reader reader([&](std::span<char> buffer) -> base::Result<std::size_t> {
      auto got =
          conn.Read(std::span(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
      if (!got && base::Is(got.error(), winpipe::ErrEndOfInput)) return std::size_t{0};
      return got;
    });
    std::vector<std::string> lines;
    for (auto line = reader.Next(); line; line = reader.Next()) lines.push_back(*line);
    return lines;
  }
  static Event Next(winpipe::Conn& conn) {
    conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(20));
    std::string line;
    std::uint8_t byte = 0;
    while (conn.Read(std::span(&byte, 1)) && byte != '\n') line += static_cast<char>(byte);
    auto event = launchproto::ParseEvent(line);
    EXPECT_TRUE(event) << line;
    return event.value_or(Event{});
  }

  std::string Log() { return Slurp(root_ / "lib/velmora-connect/logs/launcher.log"); }

  fs::path root_;
  gid_t connector_gid_ = 0;
  int manager_ = -1;
  pid_t launcher_ = -1;
};

TEST_F(Launcher, StartsTheHelperAsTheConsoleUserAndEndsItOnStop) {
  winpipe::Conn conn = Dial();
  Start(conn);
  const Event started = Next(conn);
  ASSERT_EQ(started.ev, "started") << Log();
  EXPECT_EQ(started.session, 7U);
  EXPECT_EQ(started.desktop, "default");
  const std::string status = Slurp("/proc/" + std::to_string(started.pid) + "/status");
  EXPECT_NE(status.find("Uid:\t65534\t65534\t65534\t65534"), std::string::npos) << status;
  EXPECT_NE(status.find("CapPrm:\t0000000000000000"), std::string::npos);
  EXPECT_NE(status.find("CapEff:\t0000000000000000"), std::string::npos);

  // Once the helper has said who it is.
  for (int i = 0; i < 1000 && Log().find("msg=screen.helper.output") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  Send(conn, "{\"op\":\"stop\"}\n");
  EXPECT_EQ(Lines(conn), std::vector<std::string>{R"({"ev":"exited","word":"stopped","code":1})"});
  EXPECT_FALSE(Alive(static_cast<pid_t>(started.pid)));
  const std::string log = Log();
  EXPECT_NE(log.find("msg=screen.launcher.start version=1.75.0 privileges="), std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=screen.helper.output pid=" + std::to_string(started.pid) +
                     " line=\"uid=65534 args=--connect "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("msg=screen.launcher.exited word=stopped code=1 desktop=\"\""),
            std::string::npos)
      << log;
}

TEST_F(Launcher, AClientWithoutTheConnectorsIdentityGetsNothing) {
  winpipe::Conn stranger = Dial(false);
  Start(stranger);
  EXPECT_TRUE(Lines(stranger).empty()) << Log();
  // The connector is served as ever.
  winpipe::Conn conn = Dial();
  Start(conn);
  EXPECT_EQ(Next(conn).ev, "started") << Log();
}

TEST_F(Launcher, ReportsTheHelpersOwnEndAndTheDesktopItAsksFor) {
  const std::map<std::string, std::string> want = {
      {"exit 20", R"({"ev":"exited","desktop":"default","word":"desktop","code":20})"},
      {"exit 21", R"({"ev":"exited","desktop":"winlogon","word":"desktop","code":21})"},
      {"exit 22", R"({"ev":"exited","word":"exit","code":22})"},
      {"exit 0", R"({"ev":"exited","word":"exit"})"},
  };
  for (const auto& [mode, exited] : want) {
    Mode(mode);
    winpipe::Conn conn = Dial();
    Start(conn);
    const auto lines = Lines(conn);
    ASSERT_EQ(lines.size(), 2U) << mode;
    EXPECT_EQ(launchproto::ParseEvent(lines[0]).value().ev, "started");
    EXPECT_EQ(lines[1], exited) << mode;
  }
}

TEST_F(Launcher, EndsTheHelperWhenTheConsoleSessionChanges) {
  winpipe::Conn conn = Dial();
  Start(conn);
  const Event started = Next(conn);
  ASSERT_EQ(started.ev, "started");
  Console("8", "user");
  EXPECT_EQ(Lines(conn), std::vector<std::string>{R"({"ev":"exited","word":"session","code":1})"});
}

TEST_F(Launcher, RefusesEachStartItCannotCarryOut) {
  struct Case {
    std::string line;
    std::function<void()> arrange;
    std::string word;
  };
  const std::string start =
      launchproto::Encode(
          launchproto::Request{.op = "start", .pipe = kHelperPipe, .desktop = "default"})
          .value();
  const std::vector<Case> cases = {
      {"{\"op\":\"stop\"}\n", [] {}, "bad_request"},
      {"{\"op\":\"start\",\"desktop\":\"default\"}\n", [] {}, "bad_request"},
      {start, [&] { Console("7", "greeter"); }, "no_user"},
      {start, [&] { Console("", "user"); }, "no_session"},
      {launchproto::Encode(
           launchproto::Request{.op = "start", .pipe = kHelperPipe, .desktop = "winlogon"})
           .value(),
       [&] { Console("7", "user"); }, "no_token"},
      {start, [&] { fs::permissions(root_ / "bin/velmora-screen.exe", fs::perms(0644)); }, "spawn"},
      {start, [&] { fs::remove(root_ / "bin/velmora-screen.exe"); }, "no_helper"},
  };
  for (const Case& c : cases) {
    c.arrange();
    winpipe::Conn conn = Dial();
    Send(conn, c.line);
    EXPECT_EQ(Lines(conn),
              std::vector<std::string>{R"({"ev":"failed","word":")" + c.word + R"("})"})
        << c.word;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("level=WARN msg=screen.launcher.bad_request"), std::string::npos) << log;
  EXPECT_NE(log.find("msg=screen.launcher.start_failed word=no_user err=\"WTSQueryUserToken: "),
            std::string::npos)
      << log;
}

TEST_F(Launcher, ServesFourConnectionsAndClosesTheFifthAndTheSilentOnes) {
  std::vector<winpipe::Conn> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(Dial());
    Start(held.back());
    ASSERT_EQ(Next(held.back()).ev, "started") << Log();
  }
  winpipe::Conn fifth = Dial();
  // The launcher may close the fifth before its request is written: the write may fail.
  const std::string request =
      launchproto::Encode(
          launchproto::Request{.op = "start", .pipe = kHelperPipe, .desktop = "default"})
          .value();
  (void)fifth.Write(std::span(reinterpret_cast<const std::uint8_t*>(request.data()),
                              request.size()));
  EXPECT_TRUE(Lines(fifth).empty());
  EXPECT_NE(Log().find("level=WARN msg=screen.launcher.busy"), std::string::npos);
  held.pop_back();  // its helper is ended and its slot comes free once that is done

  // A client that says nothing is closed after 5 s without a word (until the slot is free,
  // it is closed at once as the fifth).
  std::chrono::steady_clock::duration served{};
  for (int i = 0; i < 100 && served < std::chrono::seconds(4); ++i) {
    winpipe::Conn silent = Dial();
    const auto began = std::chrono::steady_clock::now();
    EXPECT_TRUE(Lines(silent).empty());
    served = std::chrono::steady_clock::now() - began;
    if (served < std::chrono::seconds(4)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_GE(served, std::chrono::seconds(4));
}

TEST_F(Launcher, TheHelperDiesWithItsJobWhenTheLauncherIsKilled) {
  winpipe::Conn conn = Dial();
  Start(conn);
  const Event started = Next(conn);
  ASSERT_EQ(started.ev, "started");
  ASSERT_TRUE(Alive(static_cast<pid_t>(started.pid)));
  ::kill(launcher_, SIGKILL);
  ::waitpid(launcher_, nullptr, 0);
  launcher_ = -1;
  for (int i = 0; i < 500 && Alive(static_cast<pid_t>(started.pid)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Alive(static_cast<pid_t>(started.pid)))
      << Slurp("/proc/" + std::to_string(started.pid) + "/status");
}

TEST_F(Launcher, WhatAHelperStartedInASessionOfItsOwnEndsWithItsJob) {
  Mode("away");
  // The process the last helper started, once it has said which.
  const auto away = [&](pid_t before) -> pid_t {
    for (int i = 0; i < 1000; ++i) {
      const std::string log = Log();
      if (const auto at = log.rfind("line=\"away="); at != std::string::npos) {
        const pid_t pid = std::stoi(log.substr(at + 11));
        if (pid != before) return pid;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  };
  pid_t stopped = 0;
  {
    // Stopped by the connector.
    winpipe::Conn conn = Dial();
    Start(conn);
    ASSERT_EQ(Next(conn).ev, "started") << Log();
    stopped = away(0);
    ASSERT_GT(stopped, 0) << Log();
    Send(conn, "{\"op\":\"stop\"}\n");
    EXPECT_EQ(Lines(conn).size(), 1U);
    EXPECT_FALSE(Alive(stopped)) << "it outlived the stop";
  }
  // The launcher killed: its next start ends what its jobs still held.
  winpipe::Conn conn = Dial();
  Start(conn);
  const Event started = Next(conn);
  ASSERT_EQ(started.ev, "started") << Log();
  const pid_t child = away(stopped);
  ASSERT_GT(child, 0) << Log();
  ::kill(launcher_, SIGKILL);
  ::waitpid(launcher_, nullptr, 0);
  launcher_ = -1;
  ::close(manager_);
  manager_ = -1;
  // Nothing holds it now but its job (or the next start of any launcher on this machine).
  StartLauncher();
  for (int i = 0; i < 500 && Alive(child); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(Alive(child)) << "it outlived the launcher and its restart";
}

TEST_F(Launcher, AStopOfTheServiceEndsEveryHelperAndReportsIt) {
  winpipe::Conn conn = Dial();
  Start(conn);
  ASSERT_EQ(Next(conn).ev, "started");
  ASSERT_EQ(::send(manager_, "stop", 4, 0), 4);
  EXPECT_EQ(Status(), "status stop_pending none 10000 0");
  EXPECT_EQ(Lines(conn), std::vector<std::string>{R"({"ev":"exited","word":"stopped","code":1})"});
  EXPECT_EQ(Status(), "status stopped none 0 0");
  int status = 0;
  ASSERT_EQ(::waitpid(launcher_, &status, 0), launcher_);
  launcher_ = -1;
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(Log().find("msg=screen.launcher.stopped"), std::string::npos);
}

TEST(LauncherProgram, RunsOnlyAsItsService) {
  const auto run = [](std::vector<std::string> args) {
    int err[2];
    EXPECT_EQ(::pipe(err), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(err[1], 1);
      ::dup2(err[1], 2);
      ::unsetenv("VELMORA_SERVICE_NAME");
      ::unsetenv("VELMORA_SERVICE_FD");
      std::vector<char*> argv{const_cast<char*>(LAUNCHER_PROGRAM)};
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execv(LAUNCHER_PROGRAM, argv.data());
      ::_exit(127);
    }
    ::close(err[1]);
    std::string out;
    char buffer[256];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return std::pair(WEXITSTATUS(status), out);
  };
  const std::string notice =
      "velmora-screen-launcher runs only as the Windows service velmora-screen-launcher "
      "(velmora-connect install registers it)\n";
  EXPECT_EQ(run({"--version"}), std::pair(0, std::string("velmora-screen-launcher 1.75.0\n")));
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"run"}, {"--version", "x"}, {"run", "x"}, {"stop"}}) {
    EXPECT_EQ(run(args), std::pair(2, notice)) << args.size();
  }
}

}  // namespace
}  // namespace velmora
