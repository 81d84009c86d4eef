#include "screen-helper/src/backend/capture_backend.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "screen-helper/src/backend/queue.h"
#include "screen-helper/src/backend/scripted/scripted_source.h"

namespace velmora::helper::backend {
namespace {

using namespace std::chrono_literals;

TEST(QueueTest, KeepsOrderReportsClosedAfterDrainingAndDropsSendsToAGoneReceiver) {
  auto [sender, receiver] = MakeQueue<int>();
  Sender<int> second = sender;
  EXPECT_TRUE(sender.Send(1));
  EXPECT_TRUE(second.Send(2));
  sender.Release();
  EXPECT_FALSE(receiver.SendersGone());
  second.Release();
  // Values sent before the last sender went are still handed out, in order.
  EXPECT_EQ(receiver.TryReceive(), 1);
  EXPECT_EQ(receiver.ReceiveUntil(std::chrono::steady_clock::now() + 1s), 2);
  auto closed = receiver.ReceiveUntil(std::chrono::steady_clock::now() + 10s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), QueueEmpty::kClosed);

  auto [other_sender, other_receiver] = MakeQueue<int>();
  auto waited = other_receiver.ReceiveUntil(std::chrono::steady_clock::now() + 5ms);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), QueueEmpty::kTimedOut);
  { auto gone = std::move(other_receiver); }
  EXPECT_FALSE(other_sender.Send(3));
}

TEST(QueueTest, AWaitingReceiverWakesForAValueFromAnotherThread) {
  auto [sender, receiver] = MakeQueue<std::string>();
  std::thread producer([sender = std::move(sender)] {
    std::this_thread::sleep_for(5ms);
    sender.Send("picture");
  });
  auto taken = receiver.ReceiveUntil(std::chrono::steady_clock::now() + 10s);
  producer.join();
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, "picture");
}

// Records what reaches the capture thread.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> seen;
  std::atomic<int> runs{0};
  void Add(std::string entry) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(entry));
  }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }
};

enum class Ending { kOnStop, kAtOnce, kThrow };

class RecordingSource final : public CaptureSource {
 public:
  RecordingSource(Recorder& recorder, Ending ending) : recorder_(recorder), ending_(ending) {}
  std::string_view Name() const override { return "recording"; }
  bool Supports(std::string_view codec) const override { return codec == "avc1.42E01F"; }
  void Run(const StartRequest& request, EventSender events,
           CommandReceiver commands) const override {
    ++recorder_.runs;
    recorder_.Add("run " + request.codec);
    events.Send(event::Started{StreamFacts{request.codec, 640, 480, 100}});
    if (ending_ == Ending::kAtOnce) return;
    if (ending_ == Ending::kThrow) throw std::runtime_error("boom");
    for (;;) {
      auto taken = commands.ReceiveUntil(std::chrono::steady_clock::now() + 10s);
      if (!taken) {
        recorder_.Add("closed");
        return;
      }
      recorder_.Add("tag " + std::to_string(taken->index()));
      if (std::holds_alternative<command::Stop>(*taken)) return;
    }
  }

 private:
  Recorder& recorder_;
  Ending ending_;
};

TEST(CaptureBackendTest, StartsOneThreadCarriesCommandsInOrderAndJoinsOnStop) {
  Recorder recorder;
  auto [events, receiver] = MakeQueue<BackendEvent>();
  CaptureBackend backend(std::make_unique<RecordingSource>(recorder, Ending::kOnStop),
                         std::move(events));
  EXPECT_EQ(backend.Name(), "recording");
  // Before a start nothing is sent and nothing fails.
  backend.Pause();
  backend.Key(0x61, true);
  backend.Stop();

  ASSERT_TRUE(backend.Start({.codec = "avc1.42E01F",
                             .max_width = 800,
                             .max_height = 600,
                             .fps = 30,
                             .bitrate_kbps = 1000}));
  // A second start leaves the running thread alone.
  EXPECT_EQ(backend.Start({.codec = "avc1.42E01F"}), std::unexpected(HelperErrorCode::kFailed));
  backend.Pause();
  backend.Resume();
  backend.Keyframe();
  backend.Bitrate(500);
  backend.Pointer(1, 2, 3, -4);
  backend.Key(0x61, false);
  backend.Clipboard("ignored");
  backend.Stop();
  EXPECT_FALSE(backend.Running());
  // The thread has ended: stop joined it.
  EXPECT_EQ(recorder.Seen(), (std::vector<std::string>{"run avc1.42E01F", "tag 0", "tag 1", "tag 2",
                                                       "tag 3", "tag 4", "tag 5", "tag 6"}));
  backend.Stop();
  backend.Keyframe();  // after stop: dropped
  EXPECT_EQ(recorder.runs, 1);
  auto started = receiver.TryReceive();
  ASSERT_TRUE(started);
  const auto& facts = std::get<event::Started>(*started).result;
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->width, 640u);
}

TEST(CaptureBackendTest, AnUnproducedCodecMakesNoThread) {
  Recorder recorder;
  auto [events, receiver] = MakeQueue<BackendEvent>();
  CaptureBackend backend(std::make_unique<RecordingSource>(recorder, Ending::kOnStop),
                         std::move(events));
  EXPECT_FALSE(backend.Supports("vp8"));
  EXPECT_EQ(backend.Start({.codec = "vp8"}), std::unexpected(HelperErrorCode::kNoEncoder));
  EXPECT_FALSE(backend.Running());
  backend.Stop();
  EXPECT_EQ(recorder.runs, 0);
  // The backend keeps its event sender: the session never sees the queue closed.
  EXPECT_FALSE(receiver.SendersGone());
}

TEST(CaptureBackendTest, AThreadThatEndedByItselfOrThrewIsStoppedQuietly) {
  for (const Ending ending : {Ending::kAtOnce, Ending::kThrow}) {
    Recorder recorder;
    auto [events, receiver] = MakeQueue<BackendEvent>();
    CaptureBackend backend(std::make_unique<RecordingSource>(recorder, ending), std::move(events));
    ASSERT_TRUE(backend.Start({.codec = "avc1.42E01F"}));
    // Wait for the thread's start report, then talk to a thread that has gone.
    ASSERT_TRUE(receiver.ReceiveUntil(std::chrono::steady_clock::now() + 10s));
    std::this_thread::sleep_for(2ms);
    backend.Bitrate(800);
    backend.Stop();
    EXPECT_EQ(recorder.Seen(), std::vector<std::string>{"run avc1.42E01F"});
  }
}

TEST(CaptureBackendTest, DestroyingARunningBackendStopsItsThread) {
  Recorder recorder;
  auto [events, receiver] = MakeQueue<BackendEvent>();
  {
    CaptureBackend backend(std::make_unique<RecordingSource>(recorder, Ending::kOnStop),
                           std::move(events));
    ASSERT_TRUE(backend.Start({.codec = "avc1.42E01F"}));
  }
  EXPECT_EQ(recorder.Seen().back(), "tag 6");
}

// A thread stuck in a call that never returns (a hung display server) holds a stop no longer
// than the limit; it keeps its source and runs on once it wakes.
TEST(CaptureBackendTest, AStopThatTheThreadDoesNotReachWithinTheLimitLetsItGo) {
  struct Stuck final : CaptureSource {
    std::latch* wake;
    std::atomic<bool>* woke;
    std::string_view Name() const override { return "stuck"; }
    bool Supports(std::string_view) const override { return true; }
    void Run(const StartRequest&, EventSender, CommandReceiver) const override {
      wake->wait();
      *woke = true;
    }
  };
  std::latch wake(1);
  std::atomic<bool> woke = false;
  auto source = std::make_unique<Stuck>();
  source->wake = &wake;
  source->woke = &woke;
  int overdue = 0;
  auto [events, receiver] = MakeQueue<BackendEvent>();
  {
    CaptureBackend backend(std::move(source), std::move(events),
                           StopLimit{.wait = 50ms, .overdue = [&] { ++overdue; }});
    ASSERT_TRUE(backend.Start({.codec = "avc1.42E01F"}));
    const auto before = std::chrono::steady_clock::now();
    backend.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(overdue, 1);
    EXPECT_FALSE(backend.Running());
    backend.Stop();  // nothing left to wait for
    EXPECT_EQ(overdue, 1);
  }
  // The backend is gone; the thread it let go still has its source.
  wake.count_down();
  for (int i = 0; i < 1000 && !woke; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_TRUE(woke);
}

// Takes events until the predicate is met or a few seconds pass.
template <typename Pred>
std::vector<BackendEvent> TakeUntil(EventReceiver& receiver, Pred done) {
  std::vector<BackendEvent> taken;
  const auto give_up = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < give_up) {
    auto next = receiver.ReceiveUntil(give_up);
    if (!next) break;
    taken.push_back(std::move(*next));
    if (done(taken)) break;
  }
  return taken;
}

Script ScriptWithPictures(std::size_t bytes) {
  Script script;
  script.picture_bytes = bytes;
  return script;
}

TEST(ScriptedSourceTest, ReportsTheStartSendsKeyPicturesWhenAskedAndTellsCommands) {
  MemoryLog log;
  auto [events, receiver] = MakeQueue<BackendEvent>();
  CaptureBackend backend(std::make_unique<ScriptedSource>(ScriptWithPictures(100), log),
                         std::move(events));
  ASSERT_TRUE(backend.Start({.codec = "avc1.640028",
                             .max_width = 4000,
                             .max_height = 500,
                             .fps = 60,
                             .bitrate_kbps = 2000}));
  auto first = TakeUntil(receiver, [](auto& taken) { return taken.size() == 3; });
  ASSERT_EQ(first.size(), 3u);
  const auto& started = std::get<event::Started>(first[0]).result;
  ASSERT_TRUE(started);
  EXPECT_EQ(started->codec, "avc1.640028");
  EXPECT_EQ(started->width, 1280u);
  EXPECT_EQ(started->height, 500u);
  const auto& key = std::get<event::Picture>(first[1]);
  EXPECT_TRUE(key.key);
  EXPECT_EQ(key.data.size(), 100u);
  EXPECT_EQ(key.data[4], 0x65);
  EXPECT_FALSE(std::get<event::Picture>(first[2]).key);

  backend.Keyframe();
  auto after =
      TakeUntil(receiver, [](auto& taken) { return std::get<event::Picture>(taken.back()).key; });
  ASSERT_FALSE(after.empty());
  EXPECT_TRUE(std::get<event::Picture>(after.back()).key);
  backend.Key(0xff0d, true);
  backend.Stop();
  const auto lines = log.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "screen.helper.scripted command=key keysym=65293 down=true"),
            lines.end());
}

// A session that takes nothing (its writes to a connector that stopped reading hold it) finds a
// bounded queue, and every picture it then takes can be decoded: a non-key picture follows the
// one before it, and after a gap comes a key picture.
TEST(ScriptedSourceTest, PicturesNobodyTakesStayBoundedAndGoOnWithAKeyPicture) {
  MemoryLog log;
  auto [events, receiver] = MakeQueue<BackendEvent>();
  CaptureBackend backend(std::make_unique<ScriptedSource>(ScriptWithPictures(1000), log),
                         std::move(events));
  ASSERT_TRUE(backend.Start({.codec = "avc1.42E01F", .fps = 60}));
  std::this_thread::sleep_for(600ms);  // some 36 pictures made
  std::vector<BackendEvent> waiting;
  while (auto next = receiver.TryReceive()) waiting.push_back(std::move(*next));
  ASSERT_FALSE(waiting.empty());
  EXPECT_TRUE(std::holds_alternative<event::Started>(waiting.front()));
  EXPECT_LE(waiting.size(), kWaitingPictures + 2);  // the start, and one sent while taking
  // Then the session takes them as they come again.
  auto later = TakeUntil(receiver, [](auto& taken) { return taken.size() == 10; });
  waiting.insert(waiting.end(), std::make_move_iterator(later.begin()),
                 std::make_move_iterator(later.end()));
  backend.Stop();

  std::optional<int> previous;  // the serial of the last picture taken
  int keys = 0;
  for (const BackendEvent& e : waiting) {
    const auto* picture = std::get_if<event::Picture>(&e);
    if (picture == nullptr) continue;
    const int serial = (picture->data[5] - 5) & 0xff;
    if (picture->key) {
      ++keys;
    } else {
      ASSERT_TRUE(previous);
      EXPECT_EQ(serial, (*previous + 1) & 0xff) << "a picture whose predecessor was dropped";
    }
    previous = serial;
  }
  EXPECT_GE(keys, 2);  // the first, and the one after the drop
}

TEST(SendPictureTest, KeepsReportsAndKeyPicturesAndBoundsTheBytes) {
  auto [events, receiver] = MakeQueue<BackendEvent>();
  const auto picture = [](bool key, std::size_t bytes) {
    return event::Picture{0, key, std::vector<std::uint8_t>(bytes, key ? 1 : 0)};
  };
  ASSERT_TRUE(events.Send(event::Started{std::unexpected(HelperErrorCode::kFailed)}));
  EXPECT_EQ(SendPicture(events, picture(true, 3 << 20)), PictureSent::kQueued);
  EXPECT_EQ(SendPicture(events, picture(false, 10)), PictureSent::kQueued);
  EXPECT_EQ(SendPicture(events, picture(true, 3 << 20)), PictureSent::kQueued);
  ASSERT_TRUE(events.Send(event::Failed{}));
  // Over the bytes: the non-key picture goes, then the oldest key picture.
  EXPECT_EQ(SendPicture(events, picture(true, 3 << 20)), PictureSent::kDropped);
  std::vector<std::size_t> left;  // picture sizes; 0 for the reports
  while (auto next = receiver.TryReceive()) {
    const auto* p = std::get_if<event::Picture>(&*next);
    left.push_back(p != nullptr ? p->data.size() : 0);
  }
  EXPECT_EQ(left, (std::vector<std::size_t>{0, 3 << 20, 0, 3 << 20}));
  { auto gone = std::move(receiver); }
  EXPECT_EQ(SendPicture(events, picture(true, 1)), PictureSent::kGone);
}

TEST(ScriptedSourceTest, FailsItsStartOrItsCaptureAsScripted) {
  MemoryLog log;
  {
    auto [events, receiver] = MakeQueue<BackendEvent>();
    auto script = ParseScript("start_failure=no_capture");
    ASSERT_TRUE(script);
    CaptureBackend backend(std::make_unique<ScriptedSource>(*script, log), std::move(events));
    ASSERT_TRUE(backend.Start({.codec = "avc1.42E01F", .fps = 30}));
    auto taken = TakeUntil(receiver, [](auto&) { return true; });
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(std::get<event::Started>(taken[0]).result.error(), HelperErrorCode::kNoCapture);
    backend.Stop();
  }
  {
    auto [events, receiver] = MakeQueue<BackendEvent>();
    auto script = ParseScript("fail_after=2,width=320,height=200,dpr=150");
    ASSERT_TRUE(script);
    CaptureBackend backend(std::make_unique<ScriptedSource>(*script, log), std::move(events));
    ASSERT_TRUE(backend.Start({.codec = "avc1.42E01F", .fps = 60}));
    auto taken = TakeUntil(
        receiver, [](auto& all) { return std::holds_alternative<event::Failed>(all.back()); });
    ASSERT_EQ(taken.size(), 4u);
    EXPECT_EQ(std::get<event::Started>(taken[0]).result->dpr, 150u);
    EXPECT_EQ(std::get<event::Failed>(taken[3]).code, HelperErrorCode::kFailed);
    backend.Stop();
  }
  EXPECT_FALSE(ParseScript("start_failure=denied"));
  EXPECT_FALSE(ParseScript("width=wide"));
  EXPECT_FALSE(ParseScript("colour=blue"));
}

}  // namespace
}  // namespace velmora::helper::backend
