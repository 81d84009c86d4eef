// The helper's session rules: a state machine that takes one input at a time from the pipe loop,
// drives the capture backend, and queues the frames the helper sends. It does no I/O and reads no
// clock: the loop passes the time of its current pass with every input.
//
// The handler owns the backend and lives on the session thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "screen-helper/src/backend/backend.h"
#include "screen-helper/src/wire/wire.h"

namespace velmora::helper::session {

using TimePoint = std::chrono::steady_clock::time_point;

// What the loop hands the handler.
struct Violation {
  wire::WireViolation word;  // a refused frame, or "oversize" from the reader
};
struct PipeFailure {};  // peek, read or write failed, or the connector closed its end
using SessionInput = std::variant<wire::WireMessage, Violation, PipeFailure, backend::BackendEvent>;

// How the session ended; running until then. Set once.
struct SessionOutcome {
  enum class Kind {
    kRunning,
    kStopped,    // the connector sent stop
    kClosed,     // the pipe failed or closed
    kViolation,  // the connector broke the wire rules; word says which
    kError,      // an error word ended the session; the error frame carries it
  };
  Kind kind = Kind::kRunning;
  std::string word;

  bool Running() const { return kind == Kind::kRunning; }
  bool operator==(const SessionOutcome&) const = default;
};

enum class SessionPhase {
  kIdle,      // no start accepted yet
  kStarting,  // the backend was started and has not reported
  kLive,      // pictures flow and input is forwarded
  kPaused,    // capture paused on the connector's request
};

struct SessionDeadline {
  enum class Kind {
    kHello,  // the connector's hello, 5 seconds from the session's beginning
    kStart,  // the backend's started report, 15 seconds from an accepted start
  };
  TimePoint at;
  Kind kind;
  bool operator==(const SessionDeadline&) const = default;
};

inline constexpr auto kHelloWait = std::chrono::seconds(5);
inline constexpr auto kStartWait = std::chrono::seconds(15);
// Key-downs that are held at once; a key-down of a further keysym is dropped.
inline constexpr std::size_t kMaxHeldKeys = 256;

class SessionHandler {
 public:
  // Begins the session at now: the hello deadline set and the helper's hello as the first
  // outgoing frame.
  SessionHandler(std::unique_ptr<backend::Backend> backend, TimePoint now);
  // The backend has been stopped by whatever ended the session.
  ~SessionHandler() = default;
  SessionHandler(const SessionHandler&) = delete;
  SessionHandler& operator=(const SessionHandler&) = delete;

  // Applies one input; dropped once the session has ended.
  void Handle(SessionInput input, TimePoint now);
  // The deadline passed: the session ends with "failed". Called only while running and when now
  // is at or after the deadline.
  void ExpireDeadline(TimePoint now);

  const SessionOutcome& Outcome() const { return outcome_; }
  SessionPhase Phase() const { return phase_; }
  const std::optional<SessionDeadline>& Deadline() const { return deadline_; }
  // The frames waiting to go out, in order; the list is left empty.
  std::vector<wire::WireFrame> TakeOutgoing();

 private:
  void OnMessage(const wire::WireMessage& message, TimePoint now);
  void OnEvent(backend::BackendEvent event);
  void OnStart(const wire::WireMessage& message, TimePoint now);
  void OnKey(const wire::WireMessage& message);
  void PointerStep(const wire::WireMessage& message);
  void ReleaseInput();
  // Releases input, stops the backend and sets the outcome.
  void End(SessionOutcome outcome);
  // Ends with the code's word, sent to the connector in an error frame.
  void EndWith(backend::HelperErrorCode code);
  void EndWithWord(std::string_view word);

  std::unique_ptr<backend::Backend> backend_;
  SessionOutcome outcome_;
  SessionPhase phase_ = SessionPhase::kIdle;
  bool pause_pending_ = false;
  std::string codec_;
  std::optional<SessionDeadline> deadline_;
  std::vector<wire::WireFrame> outgoing_;
  std::set<uint32_t> held_keys_;  // released in ascending order
  uint32_t last_x_ = 0;
  uint32_t last_y_ = 0;
  uint8_t held_buttons_ = 0;
};

}  // namespace velmora::helper::session
