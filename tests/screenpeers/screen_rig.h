// The whole screen path for tests and benchmarks: the fake link server and a tunnel (on the
// tunnel's test harness), a session host whose launcher starts the fake screen helper, and a fake
// viewer on the server's stream endpoint.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/media/helper_pipe.h"
#include "internal/media/host.h"
#include "internal/tunnel/harness_test.h"
#include "tests/screenpeers/fake_launcher.h"
#include "tests/screenpeers/fake_viewer.h"

namespace velmora::screenpeers {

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

  // configure and configure_tunnel may change the host's and the tunnel's options last (the
  // direct path's factory, timings).
  explicit Rig(std::vector<std::vector<std::string>> script, bool logs = true,
               std::string program = FakeHelperPath(),
               const std::function<void(media::Options&)>& configure = nullptr,
               const std::function<void(tunnel::Options&)>& configure_tunnel = nullptr)
      : launcher(std::move(program)) {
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
    if (logs) mo.Log = log::Logger(std::make_shared<LogSink>(h.lines));
    if (configure) configure(mo);
    auto made = media::NewHost(std::move(mo));
    EXPECT_TRUE(made.has_value());
    host = *made;
    h.server.AcceptControl({{"Velmora-Screen", "1"}});
    tunnel::Options o = h.Base();
    o.Screen = [] { return tunnel::Screen::Own(); };
    o.Media = host;
    if (configure_tunnel) configure_tunnel(o);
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

}  // namespace velmora::screenpeers
