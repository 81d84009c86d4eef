#include "screen-helper/src/session/session_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

namespace velmora::helper::session {
namespace {

using namespace std::chrono_literals;

wire::WireFrame Frame(uint8_t type, std::string_view json) {
  wire::WireFrame frame{type, 0, 0, static_cast<uint8_t>(json.size() >> 8),
                        static_cast<uint8_t>(json.size())};
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

std::vector<uint8_t> Join(std::initializer_list<wire::WireFrame> frames) {
  std::vector<uint8_t> bytes;
  for (const auto& frame : frames) bytes.insert(bytes.end(), frame.begin(), frame.end());
  return bytes;
}

const wire::WireFrame kHello = Frame(0x80, R"({"protocol":1})");
const wire::WireFrame kStart = Frame(
    0x81,
    R"({"codec":"avc1.42E01F","max_width":640,"max_height":480,"fps":30,"bitrate_kbps":900})");
const wire::WireFrame kStop = Frame(0x87, "{}");

// Hands out one scripted read per pass that asks; then nothing, or a failure once closed.
class FakePipe final : public pipe::HelperPipe {
 public:
  std::deque<std::vector<uint8_t>> reads;
  bool closed_after_reads = false;
  bool writes_fail = false;
  std::vector<uint8_t> written;

  base::Result<std::size_t> ReadAvailable(std::span<uint8_t> buffer) override {
    if (reads.empty()) {
      if (closed_after_reads) return base::Fail("EOF");
      return 0;
    }
    std::vector<uint8_t> next = std::move(reads.front());
    reads.pop_front();
    EXPECT_LE(next.size(), buffer.size());
    std::copy(next.begin(), next.end(), buffer.begin());
    return next.size();
  }
  base::Result<void> WriteAll(std::span<const uint8_t> bytes) override {
    if (writes_fail) return base::Fail("broken pipe");
    written.insert(written.end(), bytes.begin(), bytes.end());
    return {};
  }
};

// Reports its start at once, with one picture; remembers whether it was stopped.
class InstantBackend final : public backend::Backend {
 public:
  InstantBackend(backend::EventSender events, bool& stopped)
      : events_(std::move(events)), stopped_(stopped) {}
  std::string_view Name() const override { return "instant"; }
  bool Supports(std::string_view) const override { return true; }
  backend::StartResult Start(const backend::StartRequest& request) override {
    events_.Send(backend::event::Started{backend::StreamFacts{request.codec, 320, 200, 100}});
    events_.Send(backend::event::Picture{5, true, {0, 0, 0, 1, 0x65}});
    return {};
  }
  void Stop() override { stopped_ = true; }
  void Pause() override {}
  void Resume() override {}
  void Keyframe() override {}
  void Bitrate(uint32_t) override {}
  void Pointer(uint32_t, uint32_t, uint8_t, int32_t) override {}
  void Key(uint32_t, bool) override {}
  void Clipboard(std::string_view) override {}

 private:
  backend::EventSender events_;
  bool& stopped_;
};

struct LoopRun {
  int result;
  std::vector<uint8_t> written;
  std::vector<std::string> lines;
  bool stopped;
  TimePoint ended;
};

// Runs the loop on a fake clock that only the idle pause moves.
LoopRun RunLoop(FakePipe& pipe) {
  auto [sender, receiver] = backend::MakeQueue<backend::BackendEvent>();
  bool stopped = false;
  MemoryLog log;
  TimePoint now{1h};
  const LoopClock clock{.now = [&] { return now; },
                        .idle = [&](std::chrono::milliseconds pause) { now += pause; }};
  const int result = RunSessionLoop(pipe, std::make_unique<InstantBackend>(sender, stopped),
                                    std::move(receiver), log, clock);
  return {result, pipe.written, log.Lines(), stopped, now};
}

TEST(SessionLoopTest, RunsTheConversationAndEndsQuietlyOnStop) {
  FakePipe pipe;
  pipe.reads = {Join({kHello, kStart}), {}, kStop};
  const LoopRun run = RunLoop(pipe);
  EXPECT_EQ(run.result, 0);
  EXPECT_TRUE(run.stopped);
  EXPECT_EQ(run.lines, std::vector<std::string>{"screen.helper.start backend=instant"});
  const auto expected = Join(
      {wire::helloFrame(), wire::infoFrame("avc1.42E01F", 320, 200, 100), wire::stateFrame("live"),
       wire::FrameWriter::WriteFrame(5, true, std::vector<uint8_t>{0, 0, 0, 1, 0x65})->front()});
  EXPECT_EQ(run.written, expected);
}

TEST(SessionLoopTest, EndsWithFailedWhenNoHelloComesWithinFiveSeconds) {
  FakePipe pipe;
  const LoopRun run = RunLoop(pipe);
  EXPECT_EQ(run.result, 1);
  EXPECT_EQ(run.written, Join({wire::helloFrame(), wire::errorFrame("failed")}));
  EXPECT_EQ(run.lines, (std::vector<std::string>{"screen.helper.start backend=instant",
                                                 "screen.helper.error: word=failed"}));
  EXPECT_GE(run.ended, TimePoint{1h} + 5s);
  EXPECT_LT(run.ended, TimePoint{1h} + 5s + 10ms);
}

TEST(SessionLoopTest, AViolationEndsTheSessionAndTheFramesAfterItAreNotRead) {
  struct Case {
    std::string name;
    std::vector<uint8_t> read;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"refused frame then stop", Join({kHello, Frame(0x82, "{"), kStop}),
       "screen.violation: word=bad_json sender=device"},
      {"oversize header after a frame", Join({kHello, {0x84, 0x00, 0x00, 0x7f, 0xfc}}),
       "screen.violation: word=oversize sender=device"},
      {"refused frame and an oversize header", Join({Frame(0x88, "{}"), {0x84, 0, 0, 0x7f, 0xfc}}),
       "screen.violation: word=before_hello sender=device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePipe pipe;
    pipe.reads = {c.read};
    const LoopRun run = RunLoop(pipe);
    EXPECT_EQ(run.result, 1);
    EXPECT_TRUE(run.stopped);
    // Nothing but the helper's own hello goes out.
    EXPECT_EQ(run.written, wire::helloFrame());
    EXPECT_EQ(run.lines, (std::vector<std::string>{"screen.helper.start backend=instant", c.line}));
  }
}

TEST(SessionLoopTest, APipeThatClosesOrFailsAWriteEndsWithZero) {
  FakePipe closed;
  closed.reads = {kHello};
  closed.closed_after_reads = true;
  const LoopRun after_close = RunLoop(closed);
  EXPECT_EQ(after_close.result, 0);
  EXPECT_TRUE(after_close.stopped);
  EXPECT_EQ(after_close.lines.size(), 1u);

  FakePipe broken;
  broken.writes_fail = true;
  const LoopRun after_write = RunLoop(broken);
  EXPECT_EQ(after_write.result, 0);
  EXPECT_TRUE(after_write.stopped);
  EXPECT_EQ(after_write.lines.size(), 1u);
}

}  // namespace
}  // namespace velmora::helper::session
