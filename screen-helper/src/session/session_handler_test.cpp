#include "screen-helper/src/session/session_handler.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora::helper::session {
namespace {

using namespace std::chrono_literals;
using backend::BackendEvent;
using backend::HelperErrorCode;
using backend::StreamFacts;

// Tells every call it gets as one line.
class RecordingBackend final : public backend::Backend {
 public:
  RecordingBackend(std::vector<std::string>& calls, backend::StartResult start_result)
      : calls_(calls), start_result_(start_result) {}
  std::string_view Name() const override { return "recording"; }
  bool Supports(std::string_view codec) const override {
    return codec == "avc1.42E01F" || codec == "avc1.640028";
  }
  backend::StartResult Start(const backend::StartRequest& r) override {
    calls_.push_back(fmt::format("start {} {}x{} {} {}", r.codec, r.max_width, r.max_height, r.fps,
                                 r.bitrate_kbps));
    return start_result_;
  }
  void Stop() override { calls_.push_back("stop"); }
  void Pause() override { calls_.push_back("pause"); }
  void Resume() override { calls_.push_back("resume"); }
  void Keyframe() override { calls_.push_back("keyframe"); }
  void Bitrate(uint32_t kbps) override { calls_.push_back(fmt::format("bitrate {}", kbps)); }
  void Pointer(uint32_t x, uint32_t y, uint8_t buttons, int32_t wheel) override {
    calls_.push_back(fmt::format("pointer {} {} {} {}", x, y, buttons, wheel));
  }
  void Key(uint32_t keysym, bool down) override {
    calls_.push_back(fmt::format("key {} {}", keysym, down ? "down" : "up"));
  }
  void Clipboard(std::string_view text) override {
    calls_.push_back(fmt::format("clipboard {}", text));
  }

 private:
  std::vector<std::string>& calls_;
  backend::StartResult start_result_;
};

// One step of a case: an input at a time in milliseconds from the session's beginning, or a
// loop pass that checks the deadline.
struct Step {
  int at_ms;
  std::function<std::optional<SessionInput>()> input;  // nothing: a deadline check
};

wire::WireFrame Frame(uint8_t type, std::string_view json) {
  wire::WireFrame frame{type, 0, 0, static_cast<uint8_t>(json.size() >> 8),
                        static_cast<uint8_t>(json.size())};
  frame.insert(frame.end(), json.begin(), json.end());
  return frame;
}

// Messages go through the real parser, so they are what the loop would hand over.
class Script {
 public:
  Step Msg(int at_ms, uint8_t type, std::string json) {
    return {at_ms, [this, type, json] {
              auto parsed = parser_.Parse(Frame(type, json));
              if (!parsed) {
                ADD_FAILURE() << json << ": " << parsed.error();
                return std::optional<SessionInput>(PipeFailure{});
              }
              return std::optional<SessionInput>(std::move(*parsed));
            }};
  }
  static Step Event(int at_ms, BackendEvent event) {
    return {at_ms, [event] { return std::optional<SessionInput>(event); }};
  }
  static Step Input(int at_ms, SessionInput input) {
    return {at_ms, [input] { return std::optional<SessionInput>(input); }};
  }
  // Each case reads the connector's frames afresh.
  void NewConversation() { parser_ = wire::MessageParser(); }

  static Step Tick(int at_ms) {
    return {at_ms, [] { return std::optional<SessionInput>(); }};
  }

  Step Hello(int at_ms) { return Msg(at_ms, 0x80, R"({"protocol":1})"); }
  Step Start(int at_ms, std::string codec = "avc1.42E01F") {
    return Msg(at_ms, 0x81,
               R"({"codec":")" + codec +
                   R"(","max_width":1920,"max_height":1080,"fps":30,"bitrate_kbps":4000})");
  }
  Step Pause(int at_ms) { return Msg(at_ms, 0x88, "{}"); }
  Step Resume(int at_ms) { return Msg(at_ms, 0x89, "{}"); }
  Step Stop(int at_ms) { return Msg(at_ms, 0x87, "{}"); }
  Step Key(int at_ms, uint32_t keysym, bool down) {
    return Msg(at_ms, 0x85,
               fmt::format(R"({{"keysym":{},"down":{}}})", keysym, down ? "true" : "false"));
  }
  Step Pointer(int at_ms, int x, int y, int buttons, int wheel = 0) {
    return Msg(at_ms, 0x84,
               fmt::format(R"({{"x":{},"y":{},"buttons":{},"wheel":{}}})", x, y, buttons, wheel));
  }
  static Step Started(int at_ms) {
    return Event(at_ms, backend::event::Started{StreamFacts{"ignored", 1280, 720, 125}});
  }
  static Step Picture(int at_ms, bool key, std::size_t bytes = 3) {
    return Event(at_ms, backend::event::Picture{uint64_t(at_ms) * 1000, key,
                                                std::vector<uint8_t>(bytes, 7)});
  }

 private:
  wire::MessageParser parser_;
};

// A frame the helper sends, as a short text.
std::string Describe(const wire::WireFrame& frame) {
  const std::string payload(frame.begin() + 5, frame.end());
  switch (frame[0]) {
    case 0xa0:
      return "hello";
    case 0xa1:
      return "info " + payload;
    case 0xa2:
      return fmt::format("picture key={} bytes={}", frame[13], frame.size() - 14);
    case 0xa4:
      return "state " + payload;
    case 0xa5:
      return "error " + payload;
    case 0x30:
      return fmt::format("chunk last={}", frame[5]);
  }
  return "unexpected";
}

struct Case {
  std::string name;
  std::vector<Step> steps;
  std::vector<std::string> calls;
  std::vector<std::string> frames;  // after the helper's hello
  SessionOutcome outcome;
  backend::StartResult start_result = {};
};

const std::string kInfo = R"(info {"codec":"avc1.42E01F","dpr":125,"height":720,"width":1280})";
const std::string kLive = R"(state {"state":"live"})";
const std::string kPaused = R"(state {"state":"paused"})";
const std::string kStartCall = "start avc1.42E01F 1920x1080 30 4000";
const SessionOutcome kRunning{};
const SessionOutcome kStopped{SessionOutcome::Kind::kStopped, ""};
SessionOutcome Error(std::string word) { return {SessionOutcome::Kind::kError, std::move(word)}; }
std::string ErrorFrame(std::string_view word) {
  return fmt::format(R"(error {{"word":"{}"}})", word);
}

std::vector<Case> Cases(Script& s) {
  return {
      {"the normal course",
       {s.Hello(10), s.Start(20), s.Started(30), s.Picture(40, true), s.Picture(50, false),
        s.Stop(60), s.Picture(70, false)},
       {kStartCall, "stop"},
       {kInfo, kLive, "picture key=1 bytes=3", "picture key=0 bytes=3"},
       kStopped},
      {"a start while starting, live or paused is ignored",
       {s.Hello(0), s.Start(1), s.Start(2), s.Started(3), s.Start(4), s.Pause(5), s.Start(6)},
       {kStartCall, "pause"},
       {kInfo, kLive, kPaused},
       kRunning},
      {"vp8 ends with no_encoder and never starts the backend",
       {s.Hello(0), s.Start(1, "vp8"), s.Start(2)},
       {"stop"},
       {ErrorFrame("no_encoder")},
       Error("no_encoder")},
      {"a start the backend refuses ends with its word",
       {s.Hello(0), s.Start(1)},
       {kStartCall, "stop"},
       {ErrorFrame("no_capture")},
       Error("no_capture"),
       std::unexpected(HelperErrorCode::kNoCapture)},
      {"a pause while starting is applied after the report",
       {s.Hello(0), s.Start(1), s.Pause(2), s.Started(3)},
       {kStartCall, "pause"},
       {kInfo, kPaused},
       kRunning},
      {"a resume while starting cancels the pending pause",
       {s.Hello(0), s.Start(1), s.Pause(2), s.Resume(3), s.Started(4)},
       {kStartCall},
       {kInfo, kLive},
       kRunning},
      {"pause releases input, resume asks for a key picture",
       {s.Hello(0), s.Start(1), s.Started(2), s.Key(3, 0x62, true), s.Key(4, 0x61, true),
        s.Pointer(5, 10, 20, 5), s.Pause(6), s.Picture(7, false), s.Pointer(8, 1, 1, 1),
        s.Key(9, 0x63, true), s.Resume(10), s.Resume(11)},
       {kStartCall, "key 98 down", "key 97 down", "pointer 10 20 5 0", "key 97 up", "key 98 up",
        "pointer 10 20 0 0", "pause", "resume", "keyframe"},
       {kInfo, kLive, kPaused, kLive},
       kRunning},
      {"stop releases held keys in ascending order, then buttons, then stops",
       {s.Hello(0), s.Start(1), s.Started(2), s.Key(3, 300, true), s.Key(4, 20, true),
        s.Key(5, 100, true), s.Pointer(6, 7, 8, 1, -3), s.Stop(7)},
       {kStartCall, "key 300 down", "key 20 down", "key 100 down", "pointer 7 8 1 -3", "key 20 up",
        "key 100 up", "key 300 up", "pointer 7 8 0 0", "stop"},
       {kInfo, kLive},
       kStopped},
      {"keys: a held key's repeat and an unheld key's release are forwarded",
       {s.Hello(0), s.Start(1), s.Started(2), s.Key(3, 5, true), s.Key(4, 5, true),
        s.Key(5, 6, false), s.Key(6, 5, false), s.Stop(7)},
       {kStartCall, "key 5 down", "key 5 down", "key 6 up", "key 5 up", "stop"},
       {kInfo, kLive},
       kStopped},
      {"pointer and keys outside live are ignored; buttons 0 leave nothing to release",
       {s.Hello(1), s.Pointer(2, 1, 1, 1), s.Key(3, 9, true), s.Start(4), s.Pointer(5, 1, 1, 1),
        s.Started(6), s.Pointer(7, 3, 4, 2), s.Pointer(8, 5, 6, 0), s.Stop(9)},
       {kStartCall, "pointer 3 4 2 0", "pointer 5 6 0 0", "stop"},
       {kInfo, kLive},
       kStopped},
      {"bitrate reaches the backend in any phase, keyframe only once started",
       {s.Hello(0), s.Msg(1, 0x83, R"({"bitrate_kbps":100})"), s.Msg(2, 0x82, "{}"), s.Start(3),
        s.Msg(4, 0x82, "{}")},
       {"bitrate 100", kStartCall, "keyframe"},
       {},
       kRunning},
      {"clipboard reaches the backend only while live",
       {s.Hello(0), s.Start(1), s.Msg(2, 0x86, R"({"text":"early"})"), s.Started(3),
        s.Msg(4, 0x86, R"({"text":"late"})")},
       {kStartCall, "clipboard late"},
       {kInfo, kLive},
       kRunning},
      {"a started report outside starting is ignored",
       {s.Started(0), s.Hello(1), s.Started(2), s.Start(3), s.Started(4), s.Started(5), s.Pause(6),
        s.Started(7)},
       {kStartCall, "pause"},
       {kInfo, kLive, kPaused},
       kRunning},
      {"pictures outside live are dropped, and one the wire cannot carry",
       {s.Hello(0), s.Picture(1, true), s.Start(2), s.Picture(3, true), s.Started(4),
        s.Picture(5, true, 0), s.Picture(6, true, 40000), s.Pause(7), s.Picture(8, false)},
       {kStartCall, "pause"},
       {kInfo, kLive, "chunk last=0", "chunk last=1", kPaused},
       kRunning},
      {"a failed start report ends with its word in any phase",
       {s.Hello(0), s.Start(1),
        Script::Event(2, backend::event::Started{std::unexpected(HelperErrorCode::kNoEncoder)}),
        s.Stop(3)},
       {kStartCall, "stop"},
       {ErrorFrame("no_encoder")},
       Error("no_encoder")},
      {"a failed capture ends with failed",
       {s.Hello(0), s.Start(1), s.Started(2), s.Key(3, 1, true),
        Script::Event(4, backend::event::Failed{HelperErrorCode::kFailed})},
       {kStartCall, "key 1 down", "key 1 up", "stop"},
       {kInfo, kLive, ErrorFrame("failed")},
       Error("failed")},
      {"a violation ends without a frame and later inputs are dropped",
       {s.Hello(0), Script::Input(1, Violation{"oversize"}), s.Start(2),
        Script::Input(3, PipeFailure{})},
       {"stop"},
       {},
       {SessionOutcome::Kind::kViolation, "oversize"}},
      {"pipe failure closes the session",
       {Script::Input(0, PipeFailure{})},
       {"stop"},
       {},
       {SessionOutcome::Kind::kClosed, ""}},
      {"no hello within 5 seconds ends with failed",
       {Script::Tick(4999), Script::Tick(5000), Script::Tick(5001)},
       {"stop"},
       {ErrorFrame("failed")},
       Error("failed")},
      {"after the hello the session waits for the start without limit",
       {s.Hello(4999), Script::Tick(5000), Script::Tick(3'600'000)},
       {},
       {},
       kRunning},
      {"the started report must come within 15 seconds of the start",
       {s.Hello(0), s.Start(1000), Script::Tick(15999), Script::Tick(16000), s.Started(16001)},
       {kStartCall, "stop"},
       {ErrorFrame("failed")},
       Error("failed")},
      {"the started report clears the start deadline",
       {s.Hello(0), s.Start(1000), s.Started(15999), Script::Tick(60000)},
       {kStartCall},
       {kInfo, kLive},
       kRunning},
  };
}

TEST(SessionHandlerTest, FollowsTheRulesForEachSequenceOfInputs) {
  Script script;
  for (Case& c : Cases(script)) {
    SCOPED_TRACE(c.name);
    script.NewConversation();
    std::vector<std::string> calls;
    const TimePoint begin{std::chrono::hours(1)};
    SessionHandler handler(std::make_unique<RecordingBackend>(calls, c.start_result), begin);
    std::vector<std::string> frames;
    for (const Step& step : c.steps) {
      const TimePoint now = begin + std::chrono::milliseconds(step.at_ms);
      if (auto input = step.input()) {
        handler.Handle(std::move(*input), now);
      } else if (handler.Outcome().Running() && handler.Deadline() &&
                 now >= handler.Deadline()->at) {
        handler.ExpireDeadline(now);
      }
      for (const auto& frame : handler.TakeOutgoing()) frames.push_back(Describe(frame));
    }
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front(), "hello");
    frames.erase(frames.begin());
    EXPECT_EQ(frames, c.frames);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(handler.Outcome(), c.outcome);
  }
}

TEST(SessionHandlerTest, HoldsAtMost256KeysAndReleasesThemAll) {
  Script s;
  std::vector<std::string> calls;
  const TimePoint begin{};
  SessionHandler handler(std::make_unique<RecordingBackend>(calls, backend::StartResult{}), begin);
  for (Step step : {s.Hello(0), s.Start(0), Script::Started(0)})
    handler.Handle(*step.input(), begin);
  for (uint32_t keysym = 1; keysym <= 257; ++keysym)
    handler.Handle(*s.Key(0, keysym, true).input(), begin);
  // The 257th distinct key is dropped; a key already held still goes through.
  handler.Handle(*s.Key(0, 256, true).input(), begin);
  handler.Handle(*s.Stop(0).input(), begin);
  std::vector<std::string> downs, ups;
  for (const std::string& call : calls) {
    if (call.ends_with(" down")) downs.push_back(call);
    if (call.ends_with(" up")) ups.push_back(call);
  }
  EXPECT_EQ(downs.size(), 257u);
  EXPECT_EQ(downs.back(), "key 256 down");
  ASSERT_EQ(ups.size(), 256u);
  EXPECT_EQ(ups.front(), "key 1 up");
  EXPECT_EQ(ups.back(), "key 256 up");
  EXPECT_EQ(calls.back(), "stop");
  EXPECT_EQ(handler.Phase(), SessionPhase::kLive);
}

}  // namespace
}  // namespace velmora::helper::session
