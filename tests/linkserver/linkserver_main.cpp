// velmora-linkserver: the fake link server as a program, for development and scripts/demo. It is
// a peer for people and scripts, never shipped.
//
//   velmora-linkserver [--screen1]
//
// On 127.0.0.1 it serves the link API that join and the run need (a claim of any well-formed code
// opens an enrolment that is approved once confirmed; unlink removes), the control connection, and
// two bridges that open streams on the connector when a local client connects:
//   - the VNC bridge: a VNC client (any viewer, no password) is joined to a VNC stream; the
//     stream's ready frame carries the screen password, with which the bridge signs in to the
//     connector's screen server on the client's behalf, as the real server does for its panel;
//   - the viewer bridge: the bytes of a screen/1 viewer go both ways on a screen/1 stream.
// Its first lines on standard output say where ("server URL", "vnc HOST:PORT", "viewer
// HOST:PORT", then "ready"); then one line per event. Commands come on standard input, one a
// line: "screen1 on" and "screen1 off" switch the control connection's answer to the offer of
// screen/1 for the next dial, "drop" ends the control connection now, "quit" ends the program.
// SIGTERM and SIGINT end it too.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/fd_posix.h"
#include "internal/vncpass/vncpass.h"
#include "tests/linkserver/linkserver.h"

namespace velmora::linkserver {
namespace {

using namespace std::chrono_literals;
using base::Fd;

// One line at a time on standard output, whole, flushed at once (a script reads it).
void Say(const std::string& line) {
  static std::mutex mu;
  const std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Bytes a peer may send in a line we print: printable ASCII only, cut short.
std::string Shown(std::string_view text) {
  std::string out;
  for (const char c : text.substr(0, 300)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  if (text.size() > 300) out += "...";
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Exactly n bytes from a socket, none when it ended first.
std::optional<std::string> ReadExactly(int fd, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return out;
}

// A listening TCP socket on 127.0.0.1 (port 0: the system picks one).
Fd Listen(std::uint16_t port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.Get(), 16) != 0) {
    return Fd();
  }
  return fd;
}

std::uint16_t PortOf(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// The stream's messages as one byte stream, for the sign-in that runs before the splice.
class StreamBytes {
 public:
  explicit StreamBytes(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  std::optional<std::string> Take(std::size_t n, std::chrono::milliseconds within = 5s) {
    const auto until = std::chrono::steady_clock::now() + within;
    while (buffer_.size() < n) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto message = conn_->Next(left);
      if (!message) return std::nullopt;
      if (message->type != net::WsType::kBinary) return std::nullopt;
      buffer_ += message->data;
    }
    std::string out = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return out;
  }
  // What came beyond the sign-in; it goes to the client first.
  std::string Rest() { return std::exchange(buffer_, {}); }

 private:
  std::shared_ptr<Conn> conn_;
  std::string buffer_;
};

// Signs in to the screen server at the stream's end with the password and offers the client an
// RFB session without authentication (3.3 or 3.8, whichever it speaks). The text says what went
// wrong; empty on success.
std::string SignIn(int client, StreamBytes& server, std::function<void(std::string)> send,
                   const std::string& password) {
  const auto banner = server.Take(12);
  if (!banner || !banner->starts_with("RFB 003.")) return "the screen server sent no RFB banner";
  send("RFB 003.008\n");
  const std::string ours = "RFB 003.008\n";
  if (!WriteAll(client, ours)) return "the client left";
  const auto theirs = ReadExactly(client, 12);
  if (!theirs || !theirs->starts_with("RFB 003.")) return "the client sent no RFB version";
  const bool old = *theirs < "RFB 003.007\n";

  const auto count = server.Take(1);
  if (!count || (*count)[0] == 0) return "the screen server offers no security type";
  const auto types = server.Take(static_cast<unsigned char>((*count)[0]));
  if (!types || types->find('\x02') == std::string::npos) {
    return "the screen server does not offer VNC authentication";
  }
  send(std::string(1, '\x02'));
  const auto challenge = server.Take(16);
  if (!challenge) return "no challenge from the screen server";
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(challenge->data());
  const auto response = vncpass::Answer(std::span<const std::uint8_t, 16>(bytes, 16), password);
  if (!response) return "the DES cipher failed";
  send(std::string(response->begin(), response->end()));
  const auto result = server.Take(4);
  if (!result || *result != std::string(4, '\0')) return "the screen server refused the password";

  if (old) {
    // 3.3: the server names the one type; None needs no result.
    if (!WriteAll(client, std::string("\0\0\0\x01", 4))) return "the client left";
  } else {
    if (!WriteAll(client, std::string("\x01\x01", 2))) return "the client left";
    const auto chosen = ReadExactly(client, 1);
    if (!chosen || (*chosen)[0] != 1) return "the client did not take the offered security";
    if (!WriteAll(client, std::string(4, '\0'))) return "the client left";
  }
  return {};
}

class Program {
 public:
  explicit Program(bool screen1) : screen1_(screen1) {
    Answer();
    // Someone approves every computer in the panel at once: the first poll after the
    // confirmation sees it.
    server_.Approve(NewDeviceID());
    server_.AnswerUnlink(JsonAnswer(200, R"({"removed":true})"));
  }

  std::string Server() const { return server_.Server(); }

  // Follows the control connections: the newest is current; each one's messages are printed.
  void WatchControls() {
    for (;;) {
      auto conn = server_.NextControl(1h);
      if (conn == nullptr) continue;
      {
        const std::lock_guard lock(mu_);
        control_ = conn;
      }
      const auto offered = conn->Request().Header("Velmora-Screen").value_or("");
      Say(fmt::format("control up offer_screen1={} answered={}", offered == "1" ? "yes" : "no",
                      screen1_.load() && offered == "1" ? "yes" : "no"));
      std::thread([conn] {
        for (;;) {
          auto message = conn->Next(1s);
          if (message && message->type == net::WsType::kText) {
            Say("control " + Shown(message->data));
          }
          if (!message && conn->WaitEnded(0ms)) break;
        }
        Say("control down");
      }).detach();
    }
  }

  void Command(const std::string& line) {
    if (line == "screen1 on" || line == "screen1 off") {
      screen1_ = line == "screen1 on";
      Answer();
      Say(fmt::format("screen1 {}", screen1_.load() ? "on" : "off"));
    } else if (line == "drop") {
      if (auto conn = Control()) conn->Close(1000, "");
      Say("control dropped");
    } else if (!line.empty()) {
      Say("unknown command " + Shown(line));
    }
  }

  // Accepts clients of one bridge for ever, each on a thread of its own.
  void Serve(Fd listener, bool media) {
    for (;;) {
      Fd client(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.Get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        Say(fmt::format("accept failed: {}", std::strerror(errno)));
        return;
      }
      const int one = 1;
      ::setsockopt(client.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::thread([this, media, c = std::make_shared<Fd>(std::move(client))] {
        Bridge(c->Get(), media);
      }).detach();
    }
  }

 private:
  void Answer() {
    net::Headers headers;
    if (screen1_) headers.push_back({"Velmora-Screen", "1"});
    server_.AcceptControl(std::move(headers));
  }

  std::shared_ptr<Conn> Control() {
    const std::lock_guard lock(mu_);
    return control_;
  }

  // Asks the connector for a stream of the kind; the stream and its ready frame, or none.
  std::pair<std::shared_ptr<Conn>, std::string> Open(std::string_view kind) {
    auto control = Control();
    if (control == nullptr || control->WaitEnded(0ms)) {
      Say("stream not opened: no control connection");
      return {};
    }
    // One open at a time, so the next stream accepted is this one.
    const std::lock_guard lock(open_mu_);
    const std::string sid = NewStreamID();
    server_.AcceptStream(sid);
    control->SendText(OpenMessage(sid, kind));
    auto stream = server_.NextStream(10s);
    if (stream == nullptr || !stream->Request().target.ends_with(sid)) {
      Say("stream not opened: the connector did not dial " + sid);
      return {};
    }
    auto ready = stream->Next(5s);
    if (!ready || ready->type != net::WsType::kText) {
      Say("stream " + sid + " sent no ready frame");
      stream->Close(1000);
      return {};
    }
    Say(fmt::format("stream {} open kind={}", sid, kind.empty() ? "vnc" : kind));
    return {stream, std::move(ready->data)};
  }

  void Bridge(int client, bool media) {
    auto [stream, ready] = Open(media ? "screen/1" : "");
    if (stream == nullptr) return;
    std::string first;
    if (!media) {
      std::string password;
      {
        auto frame = nlohmann::json::parse(ready, nullptr, false);
        if (frame.is_object() && frame.contains("password") && frame["password"].is_string()) {
          password = frame["password"].get<std::string>();
          auto& held = frame["password"].get_ref<std::string&>();
          OPENSSL_cleanse(held.data(), held.size());
        }
      }
      OPENSSL_cleanse(ready.data(), ready.size());
      StreamBytes bytes(stream);
      const std::string failed = SignIn(
          client, bytes, [&stream](std::string data) { stream->SendBinary(std::move(data)); },
          password);
      OPENSSL_cleanse(password.data(), password.size());
      if (!failed.empty()) {
        Say("vnc sign-in failed: " + failed);
        stream->Close(1000);
        return;
      }
      Say("vnc signed in");
      first = bytes.Rest();
    } else if (ready != R"({"t":"ready","protocol":"screen/1"})") {
      // Not printed: a ready frame may carry a password.
      Say("stream ready frame is not screen/1's");
      stream->Close(1000);
      return;
    }
    Splice(client, stream, std::move(first));
  }

  // Copies both ways until either side ends; the other side is then ended too.
  static void Splice(int client, const std::shared_ptr<Conn>& stream, std::string first) {
    std::atomic<bool> done{false};
    std::thread down([&] {
      bool ok = first.empty() || WriteAll(client, first);
      while (ok && !done) {
        auto message = stream->Next(200ms);
        if (!message) {
          if (stream->WaitEnded(0ms)) break;
          continue;
        }
        ok = WriteAll(client, message->data);
      }
      done = true;
      ::shutdown(client, SHUT_RDWR);
    });
    std::array<char, 32768> buffer{};
    while (!done) {
      pollfd ready{client, POLLIN, 0};
      if (::poll(&ready, 1, 200) <= 0) continue;
      const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      stream->SendBinary(std::string(buffer.data(), static_cast<std::size_t>(n)));
    }
    done = true;
    down.join();
    stream->Close(1000);
    Say("stream closed");
  }

  LinkServer server_;
  std::atomic<bool> screen1_;
  std::mutex mu_;
  std::shared_ptr<Conn> control_;  // guarded by mu_
  std::mutex open_mu_;
};

int Main(int argc, char** argv) {
  bool screen1 = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--screen1") {
      screen1 = true;
    } else {
      std::fprintf(stderr, "usage: velmora-linkserver [--screen1]\n");
      return 2;
    }
  }
  // Signals are taken by the main thread alone.
  sigset_t ends;
  sigemptyset(&ends);
  sigaddset(&ends, SIGINT);
  sigaddset(&ends, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ends, nullptr);

  Fd vnc = Listen(0);
  Fd viewer = Listen(0);
  if (vnc.Get() < 0 || viewer.Get() < 0) {
    std::fprintf(stderr, "velmora-linkserver: cannot listen on 127.0.0.1: %s\n",
                 std::strerror(errno));
    return 1;
  }
  // The program ends by _exit: the threads that block on peers are not joined.
  auto* program = new Program(screen1);
  Say("server " + program->Server());
  Say(fmt::format("vnc 127.0.0.1:{}", PortOf(vnc.Get())));
  Say(fmt::format("viewer 127.0.0.1:{}", PortOf(viewer.Get())));
  std::thread([program] { program->WatchControls(); }).detach();
  std::thread([program, fd = vnc.Release()] { program->Serve(Fd(fd), false); }).detach();
  std::thread([program, fd = viewer.Release()] { program->Serve(Fd(fd), true); }).detach();
  std::thread([program] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") {
        ::kill(::getpid(), SIGTERM);
        return;
      }
      program->Command(line);
    }
  }).detach();
  Say("ready");
  int signal = 0;
  sigwait(&ends, &signal);
  Say("bye");
  std::fflush(stdout);
  ::_exit(0);
}

}  // namespace
}  // namespace velmora::linkserver

int main(int argc, char** argv) { return velmora::linkserver::Main(argc, argv); }
