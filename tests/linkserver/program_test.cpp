// velmora-linkserver as a process, with this test as the connector: the control connection's answer
// to screen/1 switches on command, and the VNC bridge signs in to the screen server with the
// ready frame's password for a client of either RFB version, or drops the client when the server
// refuses the password.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <nlohmann/json.hpp>
#include <ostream>
#include <span>
#include <string>
#include <thread>

#include "internal/base/fd_posix.h"
#include "internal/net/dialer.h"
#include "internal/net/net_test_util.h"
#include "internal/net/websocket.h"
#include "internal/vncpass/vncpass.h"
#include "tests/testkit/run.h"

extern char** environ;

namespace velmora::linkserver {
namespace {

using namespace std::chrono_literals;
using base::Fd;
using testkit::RunTask;

constexpr std::string_view kPassword = "pass1234";
const std::string kChallenge = "0123456789abcdef";

// The RFB answer to kChallenge under the password.
std::string Answer(std::string_view password) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(kChallenge.data());
  const auto answer = vncpass::Answer(std::span<const std::uint8_t, 16>(bytes, 16), password);
  return answer ? std::string(answer->begin(), answer->end())
                : "(no answer: " + answer.error().Message() + ")";
}

Fd Connect(const std::string& address) {
  const auto colon = address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  ::inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const timeval wait{5, 0};
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return Fd();
  return fd;
}

// n bytes, or what came before the end.
std::string Take(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  out.resize(got);
  return out;
}

void Put(int fd, std::string_view data) {
  (void)::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<int, 2> in{};
    std::array<int, 2> out{};
    ASSERT_EQ(::pipe2(in.data(), O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out.data(), O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char* argv[] = {const_cast<char*>(LINKSERVER_PROGRAM), nullptr};
    ASSERT_EQ(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    commands_ = Fd(in[1]);
    lines_ = Fd(out[0]);
    const std::string server = Line("server ");
    ASSERT_TRUE(server.starts_with("server http://127.0.0.1:")) << server;
    control_url_ = "ws://" + server.substr(14) + "/link/v1/control";
    stream_url_ = "ws://" + server.substr(14) + "/link/v1/stream/";
    vnc_ = Line("vnc ").substr(4);
    ASSERT_EQ(Line("ready"), "ready");
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line of the program's output that starts with the prefix, skipping others.
  std::string Line(std::string_view prefix, std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      for (auto end = pending_.find('\n'); end != std::string::npos; end = pending_.find('\n')) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        if (line.starts_with(prefix)) return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd readable{lines_.Get(), POLLIN, 0};
      if (left <= 0ms || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0) return {};
      std::array<char, 4096> buffer{};
      const ssize_t n = ::read(lines_.Get(), buffer.data(), buffer.size());
      if (n <= 0) return {};
      pending_.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  void Command(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    ASSERT_EQ(::write(commands_.Get(), text.data(), text.size()),
              static_cast<ssize_t>(text.size()));
  }

  base::Context Ctx() { return base::Context::Background(io_.get_executor()).WithTimeout(5s); }
  base::Result<net::WebSocket> Dial(const std::string& url, bool offer) {
    net::WebSocketOptions options;
    if (offer) options.headers.push_back({"Velmora-Screen", "1"});
    return RunTask(io_, net::WebSocket::Dial(Ctx(), dialer_, url, std::move(options)));
  }
  std::string Read(net::WebSocket& ws) {
    auto message = RunTask(io_, ws.Read(Ctx()));
    return message ? message->data : "<" + message.error().Message() + ">";
  }
  void Write(net::WebSocket& ws, net::WsType type, std::string data) {
    ASSERT_TRUE(RunTask(io_, ws.Write(Ctx(), type, data)));
  }

  boost::asio::io_context io_;
  // Names are never looked up: every address here is 127.0.0.1.
  static net::Dialer LoopbackDialer() {
    net::DialerOptions options;
    options.resolver = net::testing::MapResolver({});
    options.attempt_timeout = 5s;
    return *net::Dialer::New(std::move(options));
  }
  net::Dialer dialer_ = LoopbackDialer();
  pid_t pid_ = -1;
  Fd commands_;
  Fd lines_;
  std::string pending_;
  std::string control_url_;
  std::string stream_url_;
  std::string vnc_;
};

TEST_F(Program, TheAnswerToScreen1SwitchesForTheNextDial) {
  auto first = Dial(control_url_, true);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(net::HeaderValue(first->AnswerHeaders(), "Velmora-Screen"), std::nullopt);
  EXPECT_EQ(Line("control up"), "control up offer_screen1=yes answered=no");

  ASSERT_NO_FATAL_FAILURE(Command("screen1 on"));
  ASSERT_EQ(Line("screen1"), "screen1 on");
  auto second = Dial(control_url_, true);
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(net::HeaderValue(second->AnswerHeaders(), "Velmora-Screen"), "1");
  EXPECT_EQ(Line("control up"), "control up offer_screen1=yes answered=yes");
  Write(*second, net::WsType::kText, R"({"t":"hello"})");
  EXPECT_EQ(Line("control {"), R"(control {"t":"hello"})");
}

struct SignInCase {
  std::string client_version;
  bool accepted;  // by the screen server
};

void PrintTo(const SignInCase& c, std::ostream* os) {
  *os << c.client_version.substr(0, 11) << (c.accepted ? " accepted" : " refused");
}

class SignIn : public Program, public ::testing::WithParamInterface<SignInCase> {};

TEST_P(SignIn, TheBridgeSignsInForTheClientOrDropsIt) {
  const SignInCase& c = GetParam();
  auto control = Dial(control_url_, false);
  ASSERT_TRUE(control) << control.error().Message();
  ASSERT_FALSE(Line("control up").empty());

  // The client, on a thread of its own: it is offered no authentication, only what RFB gives.
  std::promise<std::string> seen_promise;
  auto seen = seen_promise.get_future();
  std::thread client([&, vnc = vnc_] {
    Fd fd = Connect(vnc);
    std::string log = Take(fd.Get(), 12);
    Put(fd.Get(), c.client_version);
    if (c.client_version == "RFB 003.003\n") {
      log += "|" + Take(fd.Get(), 4);
    } else {
      log += "|" + Take(fd.Get(), 2);
      Put(fd.Get(), "\x01");
      log += "|" + Take(fd.Get(), 4);
    }
    Put(fd.Get(), "\x01");  // ClientInit, shared
    log += "|" + Take(fd.Get(), 5);
    seen_promise.set_value(log);
  });

  // The connector's side: the open, the stream, the ready frame with the password, the server.
  const auto open = nlohmann::json::parse(Read(*control), nullptr, false);
  ASSERT_TRUE(open.is_object() && open.contains("stream_id")) << open.dump();
  EXPECT_FALSE(open.contains("kind"));
  auto stream = Dial(stream_url_ + open["stream_id"].get<std::string>(), false);
  ASSERT_TRUE(stream) << stream.error().Message();
  Write(*stream, net::WsType::kText,
        R"({"t":"ready","password":")" + std::string(kPassword) + R"("})");
  Write(*stream, net::WsType::kBinary, "RFB 003.008\n");
  EXPECT_EQ(Read(*stream), "RFB 003.008\n");
  Write(*stream, net::WsType::kBinary, std::string("\x02\x10\x02", 3));  // Tight, VNC auth
  EXPECT_EQ(Read(*stream), "\x02");
  Write(*stream, net::WsType::kBinary, kChallenge);
  EXPECT_EQ(Read(*stream), Answer(kPassword));
  Write(*stream, net::WsType::kBinary,
        c.accepted ? std::string(4, '\0') : std::string("\0\0\0\x01", 4));
  if (c.accepted) {
    EXPECT_EQ(Read(*stream), "\x01");
    Write(*stream, net::WsType::kBinary, "init!");
  }
  ASSERT_EQ(seen.wait_for(10s), std::future_status::ready);
  const std::string log = seen.get();
  client.join();

  const std::string offer = c.client_version == "RFB 003.003\n"
                                ? std::string("\0\0\0\x01", 4)
                                : std::string("\x01\x01", 2) + "|" + std::string(4, '\0');
  if (c.accepted) {
    EXPECT_EQ(log, "RFB 003.008\n|" + offer + "|init!");
    EXPECT_EQ(Line("vnc "), "vnc signed in");
  } else {
    // The client learns nothing past the versions, and the password never reached it.
    EXPECT_EQ(log.substr(0, 12), "RFB 003.008\n");
    EXPECT_EQ(log.find("init!"), std::string::npos);
    EXPECT_EQ(Line("vnc "), "vnc sign-in failed: the screen server refused the password");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SignIn,
    ::testing::Values(SignInCase{"RFB 003.003\n", true}, SignInCase{"RFB 003.008\n", true},
                      SignInCase{"RFB 003.008\n", false}),
    [](const ::testing::TestParamInfo<SignInCase>& param) {
      return std::string(param.param.client_version == "RFB 003.003\n" ? "Rfb33" : "Rfb38") +
             (param.param.accepted ? "Accepted" : "Refused");
    });

}  // namespace
}  // namespace velmora::linkserver
