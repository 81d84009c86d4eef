// The run loop: the settings and secrets of the state folder, the screen hub, the screen-session
// host and the tunnel, run as supervised tasks until the run's context ends.
#pragma once

#include <memory>
#include <mutex>

#include "cmd/velmora-connect/app.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/media/iface.h"
#include "internal/store/config.h"
#include "internal/store/layout.h"
#include "internal/tunnel/tunnel.h"

namespace velmora::connect {

// The environment variable that can turn the direct path off.
inline constexpr std::string_view kDirectVariable = "VELMORA_DIRECT";

// The pause and off runtime: hands the configuration's pause and off settings to the running
// tunnel. attach and tunnel may be called from any thread; reload runs on the run's io thread.
class switchRuntime {
 public:
  explicit switchRuntime(store::Layout layout) : layout_(std::move(layout)) {}

  void attach(std::shared_ptr<tunnel::Tunnel> tn);
  std::shared_ptr<tunnel::Tunnel> tunnel() const;
  // Reads config.json again; one that is missing or cannot be read changes nothing.
  base::Task<void> reload();

 private:
  const store::Layout layout_;
  mutable std::mutex mu_;
  std::shared_ptr<tunnel::Tunnel> tn_;  // guarded by mu_; never held across a wait
};

// Off first, then paused.
base::Task<void> applySwitch(tunnel::Tunnel& tn, const store::Config& config);

// Whether VELMORA_DIRECT turns the direct path off: unset or empty is on, "off" is off, any
// other value is an error.
base::Result<bool> directOff();
// The direct path's peer factory, none when the path is off.
media::DirectFactory directFactory(log::Logger log);

// Runs until ctx ends (no error) or the first failure; see the run's three shapes in serve.cpp.
base::Task<base::Result<void>> serve(base::Context ctx, log::Logger log, app a);

}  // namespace velmora::connect
