// The process side of the service manager: how a program learns that the manager started it as
// a service, takes the manager's controls (stop, shutdown, interrogate) and reports its status.
//
// One Channel per process, owned by the service's entry; its operations run on the io_context
// thread of the program.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::service {

enum class State { kStartPending, kRunning, kStopPending, kStopped };

enum class Control {
  kStop,
  kShutdown,
  kInterrogate,
  kOther,  // anything else the manager sends; a service ignores it
};

struct Status {
  State state = State::kStartPending;
  bool accepts_stop = false;  // Stop and Shutdown
  std::chrono::milliseconds wait_hint{0};
  std::uint32_t exit_code = 0;  // with kStopped
  friend bool operator==(const Status&, const Status&) = default;
};

// The three records a service reports on its way.
inline constexpr Status kStartPending{State::kStartPending, false, std::chrono::milliseconds(0), 0};
inline constexpr Status kRunning{State::kRunning, true, std::chrono::milliseconds(0), 0};
inline constexpr Status kStopPending{State::kStopPending, false, std::chrono::milliseconds(10000),
                                     0};

// The running service's line to the manager.
class Channel {
 public:
  virtual ~Channel() = default;
  // The next control; a manager that has gone counts as a shutdown.
  virtual base::Task<base::Result<Control>> Next(const base::Context& ctx) = 0;
  virtual base::Result<void> Report(const Status& status) = 0;
};

// Whether the service manager started this process as the service name. A failing test counts
// as not started by it.
bool StartedAs(std::string_view name);

// The channel of the service name; fails when the manager did not start this process as it.
base::Result<std::unique_ptr<Channel>> Connect(const base::Executor& executor,
                                               std::string_view name);

// The words of the line between the two: a control, and a status record.
std::string_view ControlWord(Control control);
Control ControlOf(std::string_view word);
std::string StatusLine(const Status& status);
base::Result<Status> ParseStatusLine(std::string_view line);

}  // namespace velmora::service
