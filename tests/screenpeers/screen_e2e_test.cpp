// The whole screen path: the fake link server, the tunnel, the session host, a session and the
// fake screen helper as a real process on a real pipe, and back to a fake viewer on the server's
// stream endpoint.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/media/helper_pipe.h"
#include "internal/media/host.h"
#include "internal/tunnel/harness_test.h"
#include "tests/screenpeers/fake_launcher.h"
#include "tests/screenpeers/fake_viewer.h"

namespace velmora::screenpeers {
namespace {

using namespace std::chrono_literals;
using tunnel::testing::Harness;
using tunnel::testing::LogSink;

// A viewer on one stream WebSocket: the ready frame is read when it opens.
struct StreamViewer {
  std::shared_ptr<linkserver::Conn> conn;
  FakeViewer v{
      [c = conn](std::vector<uint8_t> f) { c->SendBinary(std::string(f.begin(), f.end())); },
      [c = conn](std::chrono::milliseconds t) -> std::optional<std::vector<uint8_t>> {
        const auto until = std::chrono::steady_clock::now() + t;
        for (;;) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
              until - std::chrono::steady_clock::now());
          if (left <= 0ms) return std::nullopt;
          auto m = c->Next(left);
          if (!m) return std::nullopt;
          if (m->type == net::WsType::kBinary) {
            return std::vector<uint8_t>(m->data.begin(), m->data.end());
          }
        }
      }};
};

struct Rig {
  Harness h;
  FakeLauncher launcher;
  std::shared_ptr<media::Host> host;
  std::shared_ptr<linkserver::Conn> control;
  std::filesystem::path record = std::filesystem::temp_directory_path() /
                                 ("velmora-e2e-" + linkserver::NewNonce().substr(0, 12));

  explicit Rig(std::vector<std::vector<std::string>> script) {
    for (auto& args : script) args.insert(args.end(), {"--record", record.string()});
    launcher.Script(std::move(script));
    media::Options mo;
    mo.Codecs = {"avc1.42E01F", "avc1.640028"};
    mo.Input = {.Pointer = true, .Keys = true, .Clipboard = false};
    mo.Dir = "\\\\.\\pipe\\velmora-e" + linkserver::NewNonce().substr(0, 10) + "-";
    mo.Launch = launcher.Launcher();
    mo.HelperSID = [] { return media::ownSID(); };
    mo.Timings = media::Timings{
        .HelperConnect = 5s, .StopWait = 300ms, .Ping = 60s, .Stats = 60s, .Resume = 5s};
    mo.Log = log::Logger(std::make_shared<LogSink>(h.lines));
    auto made = media::NewHost(std::move(mo));
    EXPECT_TRUE(made.has_value());
    host = *made;
    h.server.AcceptControl({{"Velmora-Screen", "1"}});
    tunnel::Options o = h.Base();
    o.Screen = [] { return tunnel::Screen::Own(); };
    o.Media = host;
    h.Start(std::move(o));
    control = h.Connected();
  }
  ~Rig() {
    std::error_code ignored;
    std::filesystem::remove(record, ignored);
  }

  std::unique_ptr<StreamViewer> Open(const std::string& sid) {
    h.server.AcceptStream(sid);
    control->SendText(linkserver::OpenMessage(sid, "screen/1"));
    auto conn = h.server.NextStream();
    if (conn == nullptr) return nullptr;
    const auto ready = conn->Next();
    if (!ready || ready->data != R"({"t":"ready","protocol":"screen/1"})") return nullptr;
    return std::make_unique<StreamViewer>(StreamViewer{conn});
  }

  bool Recorded(const std::string& line, std::chrono::milliseconds timeout = 3s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(record);
      for (std::string l; std::getline(in, l);) {
        if (l == line) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// Pictures in order and intact; the first is a key picture.
void ExpectPictures(FakeViewer& v, std::size_t n) {
  std::optional<uint64_t> last;
  for (std::size_t i = 0; i < n; ++i) {
    auto m = v.NextNamed("video", 5s);
    ASSERT_TRUE(m) << "picture " << i << " " << v.Violation();
    if (i == 0) {
      EXPECT_EQ(m->Bool("key"), true);
    }
    const auto seq = PictureSeq(m->Data());
    ASSERT_TRUE(seq) << "picture " << i << " is not intact";
    if (last) {
      EXPECT_EQ(*seq, *last + 1);
    }
    last = seq;
  }
}

TEST(ScreenPath, PicturesAndInputFlowUntilTheServerEndsTheSession) {
  // Pictures of 70,000 bytes travel as chunk frames.
  Rig rig({{"--every", "5", "--bytes", "70000", "--key-every", "10"}});
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto viewer = rig.Open(sid);
  ASSERT_NE(viewer, nullptr);
  viewer->v.Hello();
  auto hello = viewer->v.NextNamed("hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(*hello->Text("codec"), "avc1.42E01F");
  auto live = viewer->v.NextNamed("state");
  ASSERT_TRUE(live);
  EXPECT_EQ(*live->Text("state"), "live");
  ExpectPictures(viewer->v, 20);

  viewer->v.Send("key", {{"keysym", int64_t{0xff0d}}, {"down", true}});
  viewer->v.Send("key", {{"keysym", int64_t{0xff0d}}, {"down", false}});
  EXPECT_TRUE(rig.Recorded("key down=true keysym=65293"));
  EXPECT_TRUE(rig.Recorded("key down=false keysym=65293"));

  rig.control->SendText(R"({"t":"end","stream_id":")" + sid + R"(","reason":"removed"})");
  auto ended = viewer->v.NextNamed("state");
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended->Text("reason"), "removed");
  ASSERT_TRUE(viewer->conn->WaitEnded());
  EXPECT_EQ(viewer->conn->ClientCloseCode(), 1000);
  EXPECT_EQ(rig.control->NextText(R"({"t":"ended")").value_or(""),
            R"({"t":"ended","stream_id":")" + sid + R"("})");
  EXPECT_TRUE(rig.Recorded("stop"));
}

TEST(ScreenPath, ASilentRelayIsResumedByASecondStreamWithTheToken) {
  Rig rig({{"--every", "10", "--key-every", "5"}});
  ASSERT_NE(rig.control, nullptr);
  const std::string first = linkserver::NewStreamID();
  auto viewer = rig.Open(first);
  ASSERT_NE(viewer, nullptr);
  viewer->v.Hello();
  auto hello = viewer->v.NextNamed("hello");
  ASSERT_TRUE(hello);
  const std::string token = *hello->Text("session");
  ExpectPictures(viewer->v, 3);

  // The connection drops without a close frame: the session waits for the viewer.
  viewer->conn->Drop();
  EXPECT_EQ(rig.control->NextText(R"({"t":"ended")").value_or(""),
            R"({"t":"ended","stream_id":")" + first + R"("})");
  const std::string second = linkserver::NewStreamID();
  auto back = rig.Open(second);
  ASSERT_NE(back, nullptr);
  back->v.Hello("avc1.42E01F", token);
  auto again = back->v.NextNamed("hello");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->Text("session"), token);
  ExpectPictures(back->v, 5);
  EXPECT_EQ(rig.host->Current(), second);
  EXPECT_EQ(rig.launcher.Pipes().size(), 1u);
}

TEST(ScreenPath, ExitCode20RestartsTheHelperOnANewPipe) {
  Rig rig({{"--every", "10", "--pictures", "5", "--exit", "20"}, {"--every", "10"}});
  ASSERT_NE(rig.control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  auto viewer = rig.Open(sid);
  ASSERT_NE(viewer, nullptr);
  viewer->v.Hello();
  ASSERT_TRUE(viewer->v.NextNamed("hello"));
  ExpectPictures(viewer->v, 5);
  // The second helper counts from 0 again and starts with a key picture.
  auto m = viewer->v.NextNamed("video", 5s);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Bool("key"), true);
  EXPECT_EQ(PictureSeq(m->Data()), 0u);
  const auto pipes = rig.launcher.Pipes();
  ASSERT_EQ(pipes.size(), 2u);
  EXPECT_NE(pipes[0], pipes[1]);
  EXPECT_EQ(rig.launcher.ExitCodes().front(), 20);
}

}  // namespace
}  // namespace velmora::screenpeers
