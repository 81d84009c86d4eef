// The hub against a fake launcher on a real pipe: the start's steps and words, the watcher, the
// stop request and the desktop swap.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/launchproto/lines.h"
#include "internal/winscreen/hub.h"

namespace velmora::winscreen {
namespace {

using namespace std::chrono_literals;

const std::string kHelperPipe = R"(\\.\pipe\velmora-helper-AAAAAAAAAAAAAAAAAAAAAA)";

std::string uniquePipe() {
  static std::atomic<int> next = 0;
  return R"(\\.\pipe\velmora-test-launcher-)" + std::to_string(getpid()) + "-" +
         std::to_string(next++);
}

// A launcher that serves one connection on its own thread: it records the lines it reads and
// answers each with what the script gives (nothing for an empty answer).
class FakeLauncher {
 public:
  using Script = std::function<std::string(const std::string& line, int index)>;

  explicit FakeLauncher(Script script) : name_(uniquePipe()) {
    base::Result<winpipe::Listener> listener = winpipe::Listen(name_, "D:P(A;;GA;;;SY)");
    if (!listener) throw std::runtime_error(listener.error().Message());
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~FakeLauncher() {
    listener_->Close();
    thread_.join();
  }

  const std::string& Name() const { return name_; }
  std::vector<std::string> Lines() {
    const std::lock_guard lock(mu_);
    return lines_;
  }
  bool Connected() const { return connected_; }

 private:
  void serve(const Script& script) {
    listener_->SetDeadline(std::chrono::steady_clock::now() + 10s);
    base::Result<winpipe::Conn> conn = listener_->Accept();
    if (!conn) return;
    connected_ = true;
    conn->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
    launchproto::Reader reader([&](std::span<char> buffer) -> base::Result<std::size_t> {
      base::Result<std::size_t> got = conn->Read(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
      if (!got && base::Is(got.error(), winpipe::ErrEndOfInput)) return 0;
      return got;
    });
    for (int index = 0;; ++index) {
      base::Result<std::string> line = reader.Next();
      if (!line) break;
      {
        const std::lock_guard lock(mu_);
        lines_.push_back(*line);
      }
      const std::string answer = script(*line, index);
      if (answer == "close") break;
      if (!answer.empty()) {
        const std::string bytes = answer + "\n";
        (void)conn->Write(std::span<const std::uint8_t>(
            reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      }
    }
    conn->Close();
  }

  const std::string name_;
  std::optional<winpipe::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::atomic<bool> connected_ = false;
};

struct Fixture {
  boost::asio::io_context io;
  base::Context root = base::Context::Background(io.get_executor());
  std::shared_ptr<Hub> hub;

  explicit Fixture(const std::string& pipe, bool accept_any_server = true,
                   std::string user = "S-1-22-1-1000") {
    Options options;
    options.Installed = [] { return true; };
    options.LauncherUp = [] { return true; };
    options.Pipe = pipe;
    options.StartWait = 3s;
    if (accept_any_server) options.LauncherPeer = [](const winpipe::Identity&) { return true; };
    options.ConsoleUserSID = [user]() -> base::Result<std::string> { return user; };
    options.SignInSID = []() -> base::Result<std::string> { return std::string("S-1-5-18"); };
    hub = Hub::New(std::move(options));
  }

  // Plans as the host does, then starts through the launcher.
  base::Result<std::shared_ptr<media::Process>> Start(const base::Context& session,
                                                      std::string pipe = kHelperPipe) {
    EXPECT_TRUE(hub->HelperSID().has_value());
    std::optional<base::Result<std::shared_ptr<media::Process>>> got;
    base::Spawn(io.get_executor(), root,
                [&, session, pipe](const base::Context&) -> base::Task<base::Result<void>> {
                  got = co_await hub->Launcher()(session, pipe);
                  co_return base::Result<void>();
                });
    while (!got && io.run_one_for(5s) > 0) {
    }
    if (!got) return base::Fail(base::Error("the start did not end"));
    return std::move(*got);
  }

  // Runs the io_context until the process is gone.
  bool WaitGone(const media::Process& process, std::chrono::seconds bound = 5s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!process.Done().Done() && std::chrono::steady_clock::now() < until) {
      io.run_for(10ms);
    }
    return process.Done().Done();
  }
};

TEST(Launcher, StartedThenStoppedOnKill) {
  FakeLauncher launcher([](const std::string& line, int index) -> std::string {
    if (index == 0) return R"({"ev":"started","pid":4242,"session":1,"desktop":"default"})";
    if (line == R"({"op":"stop"})") return R"({"ev":"exited","word":"stopped","code":1})";
    return "";
  });
  Fixture fixture(launcher.Name());
  const base::Result<std::shared_ptr<media::Process>> started =
      fixture.Start(fixture.root.WithCancel());
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  auto* pid = dynamic_cast<media::HelperPID*>(started->get());
  ASSERT_NE(pid, nullptr);
  EXPECT_EQ(pid->PID(), 4242u);
  EXPECT_EQ(fixture.hub->LastPID(), 4242u);
  EXPECT_FALSE((*started)->Done().Done());

  (*started)->Kill();
  (*started)->Kill();  // the request goes out once
  ASSERT_TRUE(fixture.WaitGone(**started));
  const std::vector<std::string> lines = launcher.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], R"({"op":"start","pipe":)" +
                          std::string(R"("\\\\.\\pipe\\velmora-helper-AAAAAAAAAAAAAAAAAAAAAA")") +
                          R"(,"desktop":"default"})");
  EXPECT_EQ(lines[1], R"({"op":"stop"})");
  EXPECT_FALSE(dynamic_cast<media::Swapper*>(started->get())->Swap());
  EXPECT_TRUE(fixture.hub->Capture()) << "a stopped helper withdraws nothing";
}

TEST(Launcher, FailedStartsWithdrawTheCapture) {
  struct Case {
    std::string answer;  // the launcher's answer to "start"; "close" ends without one
    std::string pipe;
  } const cases[] = {
      {R"({"ev":"failed","word":"no_session"})", kHelperPipe},
      {R"({"ev":"failed","word":"spawn"})", kHelperPipe},
      {"close", kHelperPipe},
      {"not json", kHelperPipe},
      {R"({"ev":"exited","word":"exit","code":0})", kHelperPipe},
      {R"({"ev":"started","pid":1,"session":1,"desktop":"default"})", R"(\\.\pipe\other)"},
  };
  for (const Case& c : cases) {
    FakeLauncher launcher([&](const std::string&, int) { return c.answer; });
    Fixture fixture(launcher.Name());
    ASSERT_TRUE(fixture.hub->Capture());
    const base::Result<std::shared_ptr<media::Process>> started =
        fixture.Start(fixture.root.WithCancel(), c.pipe);
    ASSERT_FALSE(started.has_value()) << c.answer;
    EXPECT_TRUE(base::Is(started.error(), media::ErrNoScreenHelper)) << c.answer;
    EXPECT_FALSE(fixture.hub->Capture()) << c.answer;
    EXPECT_NE(fixture.hub->CurrentFacts().FailedAt, WallTime{}) << c.answer;
    if (c.pipe != kHelperPipe) {
      EXPECT_TRUE(launcher.Lines().empty()) << "nothing is asked";
    }
  }
}

TEST(Launcher, AServerOfAnotherAccountIsNeverAsked) {
  FakeLauncher launcher([](const std::string&, int) {
    return std::string(R"({"ev":"started","pid":1,"session":1,"desktop":"default"})");
  });
  // The test's process serves the pipe as root without the launcher's service identity.
  Fixture fixture(launcher.Name(), /*accept_any_server=*/false);
  const base::Result<std::shared_ptr<media::Process>> started =
      fixture.Start(fixture.root.WithCancel());
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(fixture.hub->Capture());
  for (int i = 0; i < 50 && !launcher.Connected(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(launcher.Lines().empty()) << "the request must not be written";
}

TEST(Launcher, LauncherPeerWantsLocalSystemWithTheLauncherService) {
  const std::string service = launchproto::ServiceSID("velmora-screen-launcher");
  EXPECT_TRUE(LauncherPeer({"S-1-5-18", {"S-1-1-0", service}}));
  EXPECT_TRUE(LauncherPeer({"S-1-5-18", {service}}));
  EXPECT_FALSE(LauncherPeer({"S-1-5-18", {"S-1-1-0"}}));
  EXPECT_FALSE(LauncherPeer({"S-1-22-1-1000", {service}}));
  EXPECT_FALSE(LauncherPeer({service, {}}));
}

TEST(Launcher, ADesktopExitPlansTheNextStartOnThatDesktop) {
  FakeLauncher launcher([](const std::string&, int index) -> std::string {
    if (index == 0)
      return R"({"ev":"started","pid":7,"session":1,"desktop":"default"})"
             "\n"
             R"({"ev":"exited","word":"desktop","code":21,"desktop":"winlogon"})";
    return "";
  });
  Fixture fixture(launcher.Name());
  const base::Result<std::shared_ptr<media::Process>> started =
      fixture.Start(fixture.root.WithCancel());
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  ASSERT_TRUE(fixture.WaitGone(**started));
  EXPECT_TRUE(dynamic_cast<media::Swapper*>(started->get())->Swap());
  const base::Result<std::string> sid = fixture.hub->HelperSID();
  ASSERT_TRUE(sid.has_value());
  EXPECT_EQ(*sid, "S-1-5-18") << "the sign-in screen though a user is signed in";
  EXPECT_EQ(fixture.hub->PlannedDesktop(), "winlogon");
}

TEST(Launcher, AHelperLetGoIsStoppedAfterItsGrace) {
  FakeLauncher launcher([](const std::string& line, int index) -> std::string {
    if (index == 0) return R"({"ev":"started","pid":9,"session":1,"desktop":"default"})";
    if (line == R"({"op":"stop"})") return R"({"ev":"exited","word":"stopped"})";
    return "";
  });
  Fixture fixture(launcher.Name());
  const base::Context session = fixture.root.WithCancel();
  const base::Result<std::shared_ptr<media::Process>> started = fixture.Start(session);
  ASSERT_TRUE(started.has_value()) << started.error().Message();
  session.Cancel();
  ASSERT_TRUE(fixture.WaitGone(**started, 6s)) << "the stop request follows the 2 s grace";
  EXPECT_EQ(launcher.Lines().size(), 2u);
}

}  // namespace
}  // namespace velmora::winscreen
