// A fake screen helper: dials the helper pipe, checks who serves it, speaks the helper kind of
// screen/1 and follows a small script given on its command line.
//
//   --connect NAME     the helper pipe (required)
//   --desktop D        accepted and ignored
//   --size WxH         the picture size it announces (1280x720)
//   --pictures N       pictures to send once live, 0 for no limit (0)
//   --every MS         milliseconds between pictures (16)
//   --bytes B          picture data bytes (1000)
//   --key-every K      every K-th picture is a key picture; the first always is (30)
//   --exit CODE        after the pictures, exit with CODE without a word
//   --error WORD       answer "start" with "error" {"word": WORD} and exit 1
//   --state S          send "state" S before "info"
//   --silent           say nothing after connecting; wait for the pipe to close
//   --record FILE      append one line per message received: the name, then key=value sorted
//
// A picture's data begins with its sequence number (8 bytes, big-endian) followed by bytes
// (seq + i) mod 256; its timestamp is the monotonic clock in microseconds when it was written.
// "stop" or the pipe's end exits 0.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/screenproto/frame.h"
#include "internal/screenproto/message.h"
#include "internal/winpipe/pipe.h"

namespace {

namespace sp = velmora::screenproto;
namespace wp = velmora::winpipe;
using namespace std::chrono_literals;

struct Script {
  std::string pipe;
  int width = 1280;
  int height = 720;
  long pictures = 0;
  long every = 16;
  long bytes = 1000;
  long keyEvery = 30;
  std::optional<int> exitCode;
  std::string error;
  std::string state;
  bool silent = false;
  std::string record;
};

std::optional<Script> parse(int argc, char** argv) {
  Script s;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--silent") {
      s.silent = true;
      continue;
    }
    if (i + 1 >= argc) return std::nullopt;
    const std::string value = argv[++i];
    if (flag == "--connect") {
      s.pipe = value;
    } else if (flag == "--desktop") {
    } else if (flag == "--size") {
      if (std::sscanf(value.c_str(), "%dx%d", &s.width, &s.height) != 2) return std::nullopt;
    } else if (flag == "--pictures") {
      s.pictures = std::stol(value);
    } else if (flag == "--every") {
      s.every = std::stol(value);
    } else if (flag == "--bytes") {
      s.bytes = std::stol(value);
    } else if (flag == "--key-every") {
      s.keyEvery = std::stol(value);
    } else if (flag == "--exit") {
      s.exitCode = std::stoi(value);
    } else if (flag == "--error") {
      s.error = value;
    } else if (flag == "--state") {
      s.state = value;
    } else if (flag == "--record") {
      s.record = value;
    } else {
      return std::nullopt;
    }
  }
  if (s.pipe.empty()) return std::nullopt;
  return s;
}

uint64_t monotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

std::string line(const sp::Message& m) {
  std::string out = m.Name;
  for (const auto& [key, value] : m.Fields) {
    out += " " + key + "=";
    if (const auto* n = std::get_if<int64_t>(&value)) {
      out += std::to_string(*n);
    } else if (const auto* b = std::get_if<bool>(&value)) {
      out += *b ? "true" : "false";
    } else {
      out += std::get<std::string>(value);
    }
  }
  return out;
}

class Helper {
 public:
  Helper(Script script, wp::Conn conn) : s_(std::move(script)), conn_(std::move(conn)) {}

  int run() {
    if (s_.silent) {
      std::vector<uint8_t> buffer(4096);
      while (conn_.Read(buffer)) {
      }
      return 0;
    }
    send(sp::Encode(sp::Kind::kHelper, sp::Sender::kHelper, "hello", {{"protocol", int64_t{1}}}));
    std::thread reader([this] { read(); });
    reader.detach();
    std::string codec;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, 10s, [&] { return started_; })) return 4;
      codec = codec_;
    }
    if (!s_.error.empty()) {
      send(sp::Encode(sp::Kind::kHelper, sp::Sender::kHelper, "error", {{"word", s_.error}}));
      return 1;
    }
    if (!s_.state.empty()) state(s_.state);
    send(sp::Encode(sp::Kind::kHelper, sp::Sender::kHelper, "info",
                    {{"codec", codec},
                     {"width", int64_t{s_.width}},
                     {"height", int64_t{s_.height}},
                     {"dpr", int64_t{100}}}));
    state("live");
    for (long seq = 0; s_.pictures == 0 || seq < s_.pictures;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(s_.every));
      if (paused_.load()) continue;
      picture(seq);
      ++seq;
    }
    if (s_.exitCode) return *s_.exitCode;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return false; });
    return 0;
  }

 private:
  void state(const std::string& value) {
    send(sp::Encode(sp::Kind::kHelper, sp::Sender::kHelper, "state", {{"state", value}}));
  }

  void picture(long seq) {
    std::vector<uint8_t> data(static_cast<std::size_t>(std::max<long>(s_.bytes, 8)));
    for (int i = 0; i < 8; ++i)
      data[i] = static_cast<uint8_t>(static_cast<uint64_t>(seq) >> (56 - 8 * i));
    for (std::size_t i = 8; i < data.size(); ++i)
      data[i] = static_cast<uint8_t>(seq + static_cast<long>(i));
    const bool key = seq % s_.keyEvery == 0 || wantKey_.exchange(false);
    auto frames = sp::EncodeMedia(sp::Kind::kHelper, sp::Sender::kHelper, "frame",
                                  monotonicMicros(), key, data);
    if (!frames) std::_Exit(5);
    for (const auto& frame : *frames) write(frame);
  }

  void send(const velmora::base::Result<sp::Bytes>& frame) {
    if (!frame) std::_Exit(5);
    write(*frame);
  }

  void write(const sp::Bytes& frame) {
    const std::lock_guard lock(write_);
    if (!conn_.Write(frame)) std::_Exit(0);
  }

  void read() {
    sp::Splitter split;
    sp::Decoder dec(sp::Kind::kHelper, sp::Sender::kDevice);
    std::vector<uint8_t> buffer(65536);
    std::ofstream record;
    if (!s_.record.empty()) record.open(s_.record, std::ios::app);
    for (;;) {
      auto n = conn_.Read(buffer);
      if (!n) std::_Exit(0);
      auto cut = split.Push(std::span<const uint8_t>(buffer.data(), *n));
      for (auto& frame : cut.frames) {
        auto m = dec.Push(std::move(frame));
        if (!m) std::_Exit(1);
        if (!*m) continue;
        if (record.is_open()) record << line(**m) << std::endl;
        handle(**m);
      }
      if (cut.error) std::_Exit(1);
    }
  }

  void handle(const sp::Message& m) {
    if (m.Name == "stop") std::_Exit(0);
    if (m.Name == "start") {
      const std::lock_guard lock(mu_);
      started_ = true;
      codec_ = m.Text("codec") ? *m.Text("codec") : "";
      cv_.notify_all();
    } else if (m.Name == "keyframe") {
      wantKey_.store(true);
    } else if (m.Name == "pause") {
      paused_.store(true);
      state("paused");
    } else if (m.Name == "resume") {
      paused_.store(false);
      wantKey_.store(true);
      state("live");
    }
  }

  const Script s_;
  wp::Conn conn_;
  std::mutex write_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  std::string codec_;
  std::atomic<bool> wantKey_{false};
  std::atomic<bool> paused_{false};
};

}  // namespace

int main(int argc, char** argv) {
  auto script = parse(argc, argv);
  if (!script) {
    std::fprintf(stderr, "fake helper: bad arguments\n");
    return 2;
  }
  auto conn = wp::Dial(script->pipe, std::chrono::steady_clock::now() + 10s);
  if (!conn) {
    std::fprintf(stderr, "fake helper: %s\n", conn.error().Message().c_str());
    return 3;
  }
  // Keep the pipe only when its server runs as this program's own account or LocalSystem.
  const auto server = wp::PeerIdentity(*conn);
  const auto self = wp::TokenIdentity(wp::CurrentProcessToken());
  if (!server || !self || (server->User != self->User && server->User != "S-1-5-18")) {
    std::fprintf(stderr, "fake helper: the pipe's server is not trusted\n");
    return 3;
  }
  Helper helper(std::move(*script), std::move(*conn));
  std::fflush(stdout);
  std::_Exit(helper.run());
}
