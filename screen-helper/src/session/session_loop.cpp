#include "screen-helper/src/session/session_loop.h"

#include <thread>
#include <utility>
#include <vector>

namespace velmora::helper::session {

int RunSessionLoop(pipe::HelperPipe& pipe, std::unique_ptr<backend::Backend> backend,
                   backend::EventReceiver events, DiagnosticLog& log, const LoopClock& clock) {
  log.Event("screen.helper.start", {{"backend", backend->Name()}});
  SessionHandler handler(std::move(backend), clock.now());
  wire::FrameReader reader;
  wire::MessageParser parser;
  std::vector<uint8_t> buffer(kReadBuffer);

  for (;;) {
    const TimePoint now = clock.now();
    bool busy = false;

    const base::Result<std::size_t> read = pipe.ReadAvailable(buffer);
    if (!read) {
      handler.Handle(PipeFailure{}, now);
      busy = true;
    } else if (*read > 0) {
      busy = true;
      wire::FrameReader::Pushed pushed = reader.Push(std::span(buffer).first(*read));
      bool refused = false;
      for (const wire::WireFrame& frame : pushed.frames) {
        auto message = parser.Parse(frame);
        if (!message) {
          // The frames after a refused one are not read.
          handler.Handle(Violation{std::move(message.error())}, now);
          refused = true;
          break;
        }
        handler.Handle(std::move(*message), now);
      }
      if (pushed.violation && !refused) handler.Handle(Violation{*pushed.violation}, now);
    }

    while (auto event = events.TryReceive()) {
      handler.Handle(std::move(*event), now);
      busy = true;
    }

    if (handler.Outcome().Running() && handler.Deadline() &&
        clock.now() >= handler.Deadline()->at) {
      handler.ExpireDeadline(clock.now());
    }

    // Written whatever the outcome, so an ending session's error frame still goes out.
    for (const wire::WireFrame& frame : handler.TakeOutgoing()) {
      busy = true;
      if (!pipe.WriteAll(frame)) {
        handler.Handle(PipeFailure{}, now);
        break;
      }
    }

    if (!handler.Outcome().Running()) break;
    if (!busy) {
      if (clock.idle) {
        clock.idle(kIdlePause);
      } else {
        std::this_thread::sleep_for(kIdlePause);
      }
    }
  }

  const SessionOutcome& outcome = handler.Outcome();
  switch (outcome.kind) {
    case SessionOutcome::Kind::kViolation:
      log.WriteLine("screen.violation: word=" + outcome.word + " sender=device");
      return 1;
    case SessionOutcome::Kind::kError:
      log.WriteLine("screen.helper.error: word=" + outcome.word);
      return 1;
    case SessionOutcome::Kind::kRunning:
    case SessionOutcome::Kind::kStopped:
    case SessionOutcome::Kind::kClosed:
      break;
  }
  return 0;
}

}  // namespace velmora::helper::session
