// The backend front: turns each operation into a command on the capture thread's queue, and
// starts and stops that thread. What runs on the thread is a CaptureSource: the platform's
// capture, conversion, encoding and input, or a scripted stand-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "screen-helper/src/backend/backend.h"

namespace velmora::helper::backend {

// The body of a capture thread. Name and Supports are called on the session thread, Run on the
// capture thread; a source keeps no state of its own between them (a run keeps its state on its
// thread), so they never race.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;

  virtual std::string_view Name() const = 0;
  virtual bool Supports(std::string_view codec) const = 0;

  // Runs one accepted start: reports the start with a Started event (the stream facts, or the
  // code why it cannot start, and then returns), then carries out commands between pictures until
  // it takes Stop, finds the command queue closed (every sender gone), or fails after sending a
  // Failed event. A send to a session that has gone is ignored. An exception that escapes counts
  // as the thread's end and is not reported.
  virtual void Run(const StartRequest& request, EventSender events,
                   CommandReceiver commands) const = 0;
};

// How long a stop waits for the capture thread to end. A thread that does not end by then is
// stuck in a call that never returns (a display server that hangs): the stop lets it go, and
// overdue (on the session thread) decides what follows; the process should end soon after.
struct StopLimit {
  std::chrono::milliseconds wait{2000};
  std::function<void()> overdue;
};

// A backend that runs its source on a capture thread named "<name>-capture".
class CaptureBackend final : public Backend {
 public:
  // The backend keeps its sender of the event queue for its whole life, so the session's receiver
  // never sees the queue closed. The source lives as long as the backend or a thread that was let
  // go, whichever is longer: Stop joins the thread in time or lets it go, and destruction stops.
  CaptureBackend(std::unique_ptr<const CaptureSource> source, EventSender events,
                 StopLimit limit = {});
  ~CaptureBackend() override;
  CaptureBackend(const CaptureBackend&) = delete;
  CaptureBackend& operator=(const CaptureBackend&) = delete;

  std::string_view Name() const override;
  bool Supports(std::string_view codec) const override;
  // kFailed when already started or the thread cannot be made; kNoEncoder for a codec the source
  // does not produce (no queue and no thread are made then).
  StartResult Start(const StartRequest& request) override;
  // Sends Stop, closes the command queue and joins the thread; one that has not ended within the
  // limit is let go and the limit's overdue runs.
  void Stop() override;
  void Pause() override;
  void Resume() override;
  void Keyframe() override;
  void Bitrate(uint32_t kbps) override;
  void Pointer(uint32_t x, uint32_t y, uint8_t buttons, int32_t wheel) override;
  void Key(uint32_t keysym, bool down) override;
  // No clipboard text crosses to the computer.
  void Clipboard(std::string_view text) override;

  // Whether a capture thread is running (started and not stopped).
  bool Running() const { return static_cast<bool>(commands_); }

 private:
  void Send(BackendCommand command);

  // Set by the capture thread as the last thing it does.
  struct Ended {
    std::mutex mu;
    std::condition_variable done;
    bool ended = false;
  };

  std::shared_ptr<const CaptureSource> source_;  // shared with the running thread
  EventSender events_;
  StopLimit limit_;
  CommandSender commands_;  // present from a successful start to stop
  std::thread capture_;     // joinable from a successful start to stop
  std::shared_ptr<Ended> ended_;
};

}  // namespace velmora::helper::backend
