// The session's polling loop on the session thread: bytes from the pipe through the wire codec to
// the session rules, the capture thread's events to the rules, and the rules' frames back out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "screen-helper/src/backend/backend.h"
#include "screen-helper/src/common/diagnostics.h"
#include "screen-helper/src/session/session_handler.h"
#include "screen-helper/src/winpipe/pipe_stream.h"

namespace velmora::helper::session {

// The loop's time: a monotonic clock and the idle pause. Tests move a fake clock in the pause.
struct LoopClock {
  std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> idle;  // sleeps when empty
};

inline constexpr std::size_t kReadBuffer = 16384;
inline constexpr std::chrono::milliseconds kIdlePause{2};

// Runs the session on an open, checked pipe with its backend, until the session ends; gives the
// result 0 (stopped, pipe lost) or 1 (a violation or an error word). The backend has been
// stopped when it returns. events is the receiving end of the queue whose sender the backend
// holds.
int RunSessionLoop(pipe::HelperPipe& pipe, std::unique_ptr<backend::Backend> backend,
                   backend::EventReceiver events, DiagnosticLog& log, const LoopClock& clock = {});

}  // namespace velmora::helper::session
