// The screen-session host: the connector's end of screen/1. It admits each viewer carrier after
// its first message, keeps at most one screen session, and passes the tunnel's control events to
// that session.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/media/iface.h"

namespace velmora::winpipe {
class Conn;
}  // namespace velmora::winpipe

namespace velmora::media {

using Duration = std::chrono::nanoseconds;

struct Input {
  bool Pointer = false;
  bool Keys = false;
  bool Clipboard = false;
};

// What "start" asks of the screen helper.
struct StartParams {
  int64_t MaxWidth = 0;
  int64_t MaxHeight = 0;
  int64_t FPS = 0;
  int64_t BitrateKbps = 0;

  bool operator==(const StartParams&) const = default;
};

// Each field that is zero takes its own default.
struct Timings {
  Duration ViewerHello{};
  Duration HelperConnect{};
  Duration HelperHello{};
  Duration HelperInfo{};
  Duration Permission{};
  Duration StopWait{};
  Duration Ping{};
  Duration Stats{};
  Duration KeyframeGap{};
  Duration Write{};
  Duration Handover{};
  Duration DirectLoss{};
  Duration Confirm{};
  Duration Fallback{};
  Duration SwapKey{};
  Duration Resume{};

  bool operator==(const Timings&) const = default;
};

// The defaults, fixed data of the program.
const Timings& DefaultTimings();

struct Options {
  std::vector<std::string> Codecs;  // in the host's order of preference
  media::Input Input;
  StartParams Start;
  std::string Dir;  // the prefix of helper pipe names
  media::Launcher Launch;
  // The account the screen helper will run as; also plans the desktop of the next start.
  std::function<base::Result<std::string>()> HelperSID;
  // The account of a helper pipe's client.
  std::function<base::Result<std::string>(winpipe::Conn& conn)> PeerSID;
  media::Timings Timings;
  DirectFactory Direct;  // none: the direct path is off
  // Told when a session fails in a way the hub counts as a failed start ("swap_key", "swaps").
  std::function<void(std::string_view word)> Failed;
  std::shared_ptr<base::Clock> Clock;  // none: the system's timers
  std::optional<log::Logger> Log;      // none: a logger that writes nothing
};

class session;

class Host final : public MediaHost {
 public:
  struct Private {};
  // What the host and its sessions share: the session outlives nothing of the host but this.
  struct Shared {
    Shared(Options options, log::Logger logger, std::shared_ptr<base::Clock> timers)
        : o(std::move(options)), log(std::move(logger)), clock(std::move(timers)) {}

    const Options o;
    const log::Logger log;
    const std::shared_ptr<base::Clock> clock;

    mutable std::mutex mu;
    std::weak_ptr<session> cur;   // guarded by mu
    std::string curSID;           // guarded by mu
    bool paused = false;          // guarded by mu
    std::weak_ptr<Reporter> rep;  // guarded by mu

    std::shared_ptr<Reporter> reporter() const;
  };

  Host(Private, Options options);

  // Held weakly: a report in flight holds the reporter only for its own length, and one made
  // after the reporter has gone is dropped. The reporter takes each report to its own thread.
  void Bind(std::weak_ptr<Reporter> reporter) override;
  base::Task<Result> Serve(base::Context ctx, std::string stream_id,
                           std::shared_ptr<Carrier> carrier) override;
  base::Task<bool> End(base::Context bound, std::string stream_id, std::string reason) override;
  base::Task<void> Pause(base::Context bound, bool paused) override;
  base::Task<void> ControlUp(base::Context bound) override;
  base::Task<void> ControlDown(base::Context bound) override;
  base::Task<void> Confirm(base::Context bound, std::string stream_id) override;
  base::Task<void> EndDirect(base::Context bound, std::string reason) override;
  std::string Current() const override;

  const Options& options() const { return s_->o; }

 private:
  std::shared_ptr<session> current() const;

  const std::shared_ptr<Shared> s_;
};

// Checks and completes the options.
base::Result<std::shared_ptr<Host>> NewHost(Options options);

// 16 bytes from the secure random source as 22 base64url characters; the process stops when the
// source fails.
std::string newToken();

}  // namespace velmora::media
