// The launcher pipe: served to the connector's service alone, one start of the screen helper
// per connection, exactly one "started" or "failed" per request read, and after "started"
// exactly one "exited" when the helper has been ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/screenlauncher/start.h"
#include "internal/winpipe/pipe.h"
#include "internal/winsession/console.h"

namespace velmora::screenlauncher {

// At most this many connections are served at once; another is closed at once.
inline constexpr int kConnectionSlots = 4;
// The first request line must come within this time; each event is written within it.
inline constexpr std::chrono::seconds kRequestWait{5};
inline constexpr std::chrono::seconds kEventWrite{5};
inline constexpr std::chrono::seconds kLongestListenRetry{30};

// A zero field takes its default when Serve starts.
struct Options {
  std::string helper;                        // full path of the screen helper; required
  log::Logger log = log::Logger::Discard();  // every event of the launcher
  std::string pipe;                          // the launcher pipe
  std::string sddl;                          // PipeSDDL()
  std::function<bool(const winpipe::Identity&)> peer_ok;  // ConnectorPeer
  std::chrono::milliseconds session_poll{0};              // 1 s; how often the console is compared
  std::chrono::milliseconds listen_retry{0};              // 1 s; first wait after the pipe failed
  std::function<void(const base::Error&)> report;         // error reports; none by default
  const winsession::ConsoleSource* console = nullptr;     // the machine's console
  System* system = nullptr;                               // the machine
};

// Serves until ctx ends, then ends every helper and returns once every connection is done.
base::Task<base::Result<void>> Serve(base::Context ctx, Options options);

// A protected list: LocalSystem all rights, the connector's service read and write.
std::string PipeSDDL();

// LocalSystem with the connector's service SID.
bool ConnectorPeer(const winpipe::Identity& identity);

// The desktop a helper's exit code asks for: 20 "default", 21 "winlogon", else none.
std::optional<std::string> DesktopOfExit(std::uint32_t code);

}  // namespace velmora::screenlauncher
