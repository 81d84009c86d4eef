// The own capture end to end through the hub: the fake link server, the tunnel offering what the
// hub chose, the session host starting the screen helper through the hub, a launcher serving the
// launcher pipe that starts the fake screen helper as a real process, and a viewer on the
// server's stream endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/launchproto/lines.h"
#include "internal/media/helper_pipe.h"
#include "internal/media/host.h"
#include "internal/tunnel/harness_test.h"
#include "internal/winscreen/hub.h"
#include "tests/screenpeers/fake_launcher.h"
#include "tests/screenpeers/fake_viewer.h"

extern char** environ;

namespace velmora::winscreen {
namespace {

using namespace std::chrono_literals;
using screenpeers::FakeViewer;
using tunnel::testing::Harness;
using tunnel::testing::LogSink;

// A launcher service for tests on the real launcher pipe: it serves one start after another,
// runs the fake screen helper with the arguments given for that start, and reports its end.
class PipeLauncher {
 public:
  explicit PipeLauncher(std::vector<std::vector<std::string>> per_start)
      : name_(R"(\\.\pipe\velmora-e2e-launcher-)" + std::to_string(getpid())),
        per_start_(std::move(per_start)) {
    base::Result<winpipe::Listener> listener = winpipe::Listen(name_, "D:P(A;;GA;;;SY)");
    if (!listener) throw std::runtime_error(listener.error().Message());
    listener_.emplace(std::move(*listener));
    thread_ = std::thread([this] { serve(); });
  }
  ~PipeLauncher() {
    listener_->Close();
    const pid_t running = running_.exchange(0);
    if (running != 0) kill(running, SIGKILL);
    thread_.join();
  }
  const std::string& Name() const { return name_; }
  std::vector<std::string> Requests() {
    const std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    for (std::size_t start = 0;; ++start) {
      base::Result<winpipe::Conn> conn = listener_->Accept();
      if (!conn) return;
      serveOne(*conn, per_start_[std::min(start, per_start_.size() - 1)]);
    }
  }

  static void write(winpipe::Conn& conn, const launchproto::Event& event) {
    const base::Result<std::string> line = launchproto::Encode(event);
    if (!line) return;
    (void)conn.Write(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(line->data()), line->size()));
  }

  void serveOne(winpipe::Conn& conn, const std::vector<std::string>& extra) {
    std::atomic<bool> more_lines = false;
    launchproto::Reader reader([&](std::span<char> buffer) -> base::Result<std::size_t> {
      base::Result<std::size_t> got = conn.Read(
          std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer.data()), buffer.size()));
      if (!got && base::Is(got.error(), winpipe::ErrEndOfInput)) return 0;
      return got;
    });
    const base::Result<std::string> first = reader.Next();
    if (!first) return;
    const base::Result<launchproto::Request> request = launchproto::ParseRequest(*first);
    if (!request || request->op != "start") {
      write(conn, {.ev = "failed", .word = "bad_request"});
      return;
    }
    {
      const std::lock_guard lock(mu_);
      requests_.push_back(request->desktop);
    }
    if (!extra.empty() && extra[0] == "fail") {
      write(conn, {.ev = "failed", .word = extra.at(1)});
      return;
    }
    std::vector<std::string> args = {screenpeers::FakeHelperPath(), "--connect", request->pipe,
                                     "--desktop", request->desktop};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      write(conn, {.ev = "failed", .word = "spawn"});
      return;
    }
    running_ = pid;
    write(conn, {.ev = "started",
                 .pid = static_cast<std::uint32_t>(pid),
                 .session = 1,
                 .desktop = request->desktop});
    // Any further line, or the connection's end, stops the helper.
    std::thread lines([&] {
      (void)reader.Next();
      more_lines = true;
      kill(pid, SIGKILL);
    });
    int status = 0;
    waitpid(pid, &status, 0);
    running_ = 0;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    launchproto::Event exited{.ev = "exited", .code = static_cast<std::uint32_t>(code)};
    if (more_lines) {
      exited.word = "stopped";
    } else if (code == 20 || code == 21) {
      exited.word = "desktop";
      exited.desktop = code == 20 ? "default" : "winlogon";
    } else {
      exited.word = "exit";
    }
    write(conn, exited);
    conn.Close();
    lines.join();
  }

  const std::string name_;
  const std::vector<std::vector<std::string>> per_start_;
  std::optional<winpipe::Listener> listener_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::atomic<pid_t> running_ = 0;
};

struct Rig {
  Harness h;
  PipeLauncher launcher;
  std::shared_ptr<Hub> hub;
  std::shared_ptr<media::Host> host;
  std::shared_ptr<linkserver::Conn> control;

  explicit Rig(std::initializer_list<std::vector<std::string>> per_start) : launcher(per_start) {
    Options options;
    options.Installed = [] { return true; };
    options.LauncherUp = [] { return true; };
    options.Pipe = launcher.Name();
    // The launcher of the test runs in this process, without the launcher service's identity.
    options.LauncherPeer = [](const winpipe::Identity& id) { return id.User == "S-1-5-18"; };
    // The console's user is the account this test's processes run as.
    options.ConsoleUserSID = [] { return media::ownSID(); };
    options.SignInSID = [] { return media::ownSID(); };
    options.Log = log::Logger(std::make_shared<LogSink>(h.lines));
    hub = Hub::New(std::move(options));

    media::Options mo;
    mo.Codecs = {"avc1.42E01F", "avc1.640028"};
    mo.Input = {.Pointer = true, .Keys = true, .Clipboard = false};
    mo.Dir = R"(\\.\pipe\velmora-)";
    mo.Launch = hub->Launcher();
    mo.HelperSID = [hub = hub] { return hub->HelperSID(); };
    mo.Failed = [hub = hub](std::string_view word) { hub->MediaFailed(word); };
    mo.Timings = media::Timings{
        .HelperConnect = 5s, .StopWait = 300ms, .Ping = 60s, .Stats = 60s, .Resume = 5s};
    mo.Log = log::Logger(std::make_shared<LogSink>(h.lines));
    auto made = media::NewHost(std::move(mo));
    EXPECT_TRUE(made.has_value());
    host = *made;

    h.server.AcceptControl({{"Velmora-Screen", "1"}});
    tunnel::Options o = h.Base();
    o.Screen = [hub = hub] { return hub->Current(); };
    o.ScreenChanged = hub->Changed();
    o.ScreenSessions = hub;
    o.Media = host;
    h.Start(std::move(o));
    control = h.Connected();
  }

  std::pair<std::shared_ptr<linkserver::Conn>, std::unique_ptr<FakeViewer>> Open(
      const std::string& sid) {
    h.server.AcceptStream(sid);
    control->SendText(linkserver::OpenMessage(sid, "screen/1"));
    auto conn = h.server.NextStream();
    if (conn == nullptr) return {};
    const auto ready = conn->Next();
    if (!ready || ready->data != R"({"t":"ready","protocol":"screen/1"})") return {};
    auto viewer = std::make_unique<FakeViewer>(
        [conn](std::vector<uint8_t> f) { conn->SendBinary(std::string(f.begin(), f.end())); },
        [conn](std::chrono::milliseconds t) -> std::optional<std::vector<uint8_t>> {
          const auto until = std::chrono::steady_clock::now() + t;
          for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            auto m = conn->Next(left);
            if (!m) return std::nullopt;
            if (m->type == net::WsType::kBinary) {
              return std::vector<uint8_t>(m->data.begin(), m->data.end());
            }
          }
        });
    return {conn, std::move(viewer)};
  }
};

TEST(OwnCapture, AViewerGetsPicturesOfAHelperTheHubStarted) {
  Rig rig({{"--every", "10", "--key-every", "5"}});
  ASSERT_NE(rig.control, nullptr);
  EXPECT_TRUE(rig.hub->Capture());
  auto [conn, viewer] = rig.Open(linkserver::NewStreamID());
  ASSERT_NE(viewer, nullptr);
  viewer->Hello();
  ASSERT_TRUE(viewer->NextNamed("hello"));
  for (int i = 0; i < 5; ++i) {
    auto picture = viewer->NextNamed("video", 5s);
    ASSERT_TRUE(picture) << "picture " << i << " " << viewer->Violation();
    EXPECT_TRUE(screenpeers::PictureSeq(picture->Data()).has_value());
  }
  EXPECT_NE(rig.hub->LastPID(), 0u);
  EXPECT_EQ(rig.launcher.Requests(), std::vector<std::string>{"default"});
}

TEST(OwnCapture, AHelperThatAsksForTheOtherDesktopIsStartedThere) {
  // The first helper asks for the sign-in screen (exit code 21); the second runs on.
  Rig rig({{"--every", "10", "--pictures", "3", "--exit", "21"}, {"--every", "10"}});
  ASSERT_NE(rig.control, nullptr);
  auto [conn, viewer] = rig.Open(linkserver::NewStreamID());
  ASSERT_NE(viewer, nullptr);
  viewer->Hello();
  ASSERT_TRUE(viewer->NextNamed("hello"));
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(viewer->NextNamed("video", 5s)) << i;
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (rig.launcher.Requests().size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(rig.launcher.Requests(), (std::vector<std::string>{"default", "winlogon"}));
}

TEST(OwnCapture, AFailedStartEndsTheSessionAndTheLinkTurnsToVNC) {
  Rig rig({{"fail", "spawn"}});
  ASSERT_NE(rig.control, nullptr);
  auto [conn, viewer] = rig.Open(linkserver::NewStreamID());
  ASSERT_NE(viewer, nullptr);
  viewer->Hello();
  // The session ends with "no_helper"; once its stream is closed the hub's withdrawal reaches
  // the link.
  auto next = rig.h.server.NextControl(5s);
  ASSERT_NE(next, nullptr);
  EXPECT_FALSE(next->Request().Header("Velmora-Screen").has_value());
  EXPECT_FALSE(rig.hub->Capture());
}

}  // namespace
}  // namespace velmora::winscreen
