// The relay against a real VNC server: Xvfb and x11vnc on loopback, and an RFB handshake driven
// from the server's side of the stream, through the tunnel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <span>

#include "internal/tunnel/harness_test.h"
#include "internal/vncpass/vncpass.h"
#include "tests/testkit/proxies.h"
#include "tests/testkit/spawn_args.h"

namespace velmora::tunnel::testing {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
const std::string kPassword = "Vm9pass!";

// A child process, killed and reaped when the handle goes.
class Child {
 public:
  explicit Child(std::vector<std::string> argv) {
    testkit::SpawnArgs args(std::move(argv));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int devnull = open("/dev/null", O_WRONLY);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, devnull, STDERR_FILENO);
    if (posix_spawn(&pid_, args.Path(), &actions, nullptr, args.Argv(), args.Env()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    close(devnull);
  }
  ~Child() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  // Waits for the process to end by itself.
  void Wait() {
    if (pid_ <= 0) return;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool PortOpen(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

// Xvfb on a display it picks itself, and x11vnc on a loopback port with a password file.
class VncServer {
 public:
  VncServer()
      : folder_(std::filesystem::temp_directory_path() / ("vnc-" + std::to_string(getpid()))) {
    std::filesystem::create_directories(folder_);
    const std::string passfile = (folder_ / "passwd").string();
    Child({"/usr/bin/x11vnc", "-storepasswd", kPassword, passfile}).Wait();
    // Xvfb takes the first free display itself and writes its number to the pipe once it is
    // ready: no two tests can pick the same one.
    std::array<int, 2> fds{};
    if (pipe(fds.data()) == 0) {
      fcntl(fds[0], F_SETFD, FD_CLOEXEC);
      xvfb_ = std::make_unique<Child>(std::vector<std::string>{
          "/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0",
          std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24"});
      close(fds[1]);
      std::string number;
      char c = 0;
      while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
      close(fds[0]);
      if (!number.empty()) display_ = ":" + number;
    }
    port_ = testkit::FreePort();
    x11vnc_ = std::make_unique<Child>(std::vector<std::string>{
        "/usr/bin/x11vnc", "-display", display_, "-rfbport", std::to_string(port_), "-localhost",
        "-rfbauth", passfile, "-forever", "-shared", "-noxdamage", "-noshm", "-quiet"});
    for (int i = 0; i < 250 && !PortOpen(port_); ++i) std::this_thread::sleep_for(20ms);
  }
  ~VncServer() {
    x11vnc_.reset();
    xvfb_.reset();
    std::filesystem::remove_all(folder_);
  }
  bool Ready() const { return PortOpen(port_); }
  std::string Target() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::filesystem::path folder_;
  std::string display_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Child> xvfb_;
  std::unique_ptr<Child> x11vnc_;
};

// Reads exact byte counts from the binary messages of a stream.
class StreamReader {
 public:
  explicit StreamReader(linkserver::Conn& conn) : conn_(conn) {}
  std::optional<std::string> Read(std::size_t n) {
    while (buffer_.size() < n) {
      auto m = conn_.Next(5s);
      if (!m || m->type != net::WsType::kBinary) return std::nullopt;
      buffer_ += m->data;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }

 private:
  linkserver::Conn& conn_;
  std::string buffer_;
};

int Be16(std::string_view b) {
  return (static_cast<unsigned char>(b[0]) << 8) | static_cast<unsigned char>(b[1]);
}

TEST(Vnc, AnRfbHandshakeCrossesTheRelayWithTheScreenPassword) {
  VncServer vnc;
  ASSERT_TRUE(vnc.Ready()) << "x11vnc did not start";
  Harness h;
  Options o = h.Base();
  o.Target = vnc.Target();
  o.ScreenPassword = base::Secret(kPassword);
  h.Start(std::move(o));
  auto control = h.Connected();
  ASSERT_NE(control, nullptr);
  const std::string sid = linkserver::NewStreamID();
  h.server.AcceptStream(sid);
  control->SendText(linkserver::OpenMessage(sid));
  auto stream = h.server.NextStream(5s);
  ASSERT_NE(stream, nullptr);
  const auto ready = stream->Next();
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->data, R"({"t":"ready","password":")" + kPassword + R"("})");

  // The viewer's side of RFB, spoken by the server through the relay.
  StreamReader in(*stream);
  const auto version = in.Read(12);
  ASSERT_TRUE(version);
  EXPECT_EQ(version->substr(0, 4), "RFB ");
  stream->SendBinary("RFB 003.008\n");
  const auto count = in.Read(1);
  ASSERT_TRUE(count);
  ASSERT_GT(static_cast<unsigned char>((*count)[0]), 0);
  const auto types = in.Read(static_cast<unsigned char>((*count)[0]));
  ASSERT_TRUE(types);
  ASSERT_NE(types->find('\x02'), std::string::npos);  // VNC authentication
  stream->SendBinary(std::string(1, '\x02'));
  const auto challenge = in.Read(16);
  ASSERT_TRUE(challenge);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(challenge->data());
  const auto answer = vncpass::Answer(std::span<const std::uint8_t, 16>(bytes, 16), kPassword);
  ASSERT_TRUE(answer) << answer.error().Message();
  stream->SendBinary(std::string(answer->begin(), answer->end()));
  const auto result = in.Read(4);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, std::string(4, '\0'));
  stream->SendBinary(std::string(1, '\x01'));  // shared
  const auto init = in.Read(24);
  ASSERT_TRUE(init);
  EXPECT_EQ(Be16(init->substr(0, 2)), kWidth);
  EXPECT_EQ(Be16(init->substr(2, 2)), kHeight);

  stream->Close(1000);
  ASSERT_TRUE(stream->WaitEnded());
  EXPECT_TRUE(h.WaitLog("stream closed"));
}

}  // namespace
}  // namespace velmora::tunnel::testing
