// The screen hub: chooses the screen the tunnel offers (the own capture over screen/1, or the VNC
// server at the target) and, for the screen-session host, plans the helper's desktop and account
// and starts the screen helper through the launcher service.
//
// Threads: everything runs on the connector's one io_context thread except the option hooks,
// which may be called from any task; `mu_` guards the decision state, and no call the tunnel or
// the host makes waits on another.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/async.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/base/secret.h"
#include "internal/launchproto/protocol.h"
#include "internal/media/iface.h"
#include "internal/tunnel/screen.h"
#include "internal/tunnel/tunnel.h"
#include "internal/winpipe/pipe.h"
#include "internal/winscreen/decide.h"
#include "internal/winsession/console.h"

namespace velmora::winscreen {

struct Options {
  std::string Target;
  // Reads the screen password; must be given.
  std::function<base::Result<base::Secret>()> Password;
  std::optional<log::Logger> Log;    // none: a logger that writes nothing
  std::function<bool()> Installed;   // none: never installed
  std::function<bool()> LauncherUp;  // none: never running
  std::function<WallTime()> Now;     // none: the system clock
  std::chrono::nanoseconds Every{};  // not positive: 10 s
  std::string Pipe;                  // empty: the launcher pipe
  // Accepts the launcher pipe's server; none: LauncherPeer.
  std::function<bool(const winpipe::Identity&)> LauncherPeer;
  std::chrono::nanoseconds StartWait{};  // not positive: 10 s
  std::string FirstDesktop;
  // The console user's SID; none: the machine's console.
  std::function<base::Result<std::string>()> ConsoleUserSID;
  // The SID of the account that shows the console's sign-in screen, which a helper on the
  // "winlogon" desktop runs as; none: the machine's console.
  std::function<base::Result<std::string>()> SignInSID;
};

// The inputs of the decision.
struct Facts {
  bool Installed = false;
  bool LauncherUp = false;
  bool LinkNoMedia = false;
  WallTime FailedAt{};
};

// The launcher pipe's server must run as LocalSystem with the launcher's service SID.
bool LauncherPeer(const winpipe::Identity& identity);

class proc;

class Hub final : public tunnel::ScreenSessions, public std::enable_shared_from_this<Hub> {
 public:
  // Applies the defaults and reads the facts once. Never fails.
  static std::shared_ptr<Hub> New(Options options);

  // Re-reads the facts every `Every` until the context ends; then returns no error.
  base::Task<base::Result<void>> Run(base::Context ctx);

  bool Capture() const;
  // Raised after each change of the decision; a change made while one is pending folds into it.
  const std::shared_ptr<base::Signal>& Changed() const { return changed_; }
  // The screen to offer now; the password is read anew at each call.
  tunnel::Screen Current() const;

  // The tunnel's reports; none of them blocks.
  void LinkAnswer(bool answered) override;
  void StreamOpened(std::string_view method) override;
  void StreamClosed(std::string_view method, int64_t bytes, double seconds) override;

  // The own capture failed to start or to keep running: withdrawn for 300 s.
  void MediaFailed(std::string_view word);

  // Plans the desktop of the next start and names the account the helper runs as: the console
  // user on the default desktop, LocalSystem on the sign-in screen.
  base::Result<std::string> HelperSID();

  // The host's way to start the screen helper: through the launcher service, once per call. A
  // failed start withdraws the own capture and gives media::ErrNoScreenHelper.
  media::Launcher Launcher();
  // The process id of the last screen helper the launcher started, 0 before any.
  uint32_t LastPID() const;

  Facts CurrentFacts() const;
  std::string PlannedDesktop() const;

 private:
  struct Private {};

 public:
  Hub(Private, Options options);

 private:
  friend class proc;
  base::Task<base::Result<std::shared_ptr<proc>>> start(base::Context ctx, std::string pipe,
                                                        std::string& word);
  void askDesktop(std::string desktop);

  void read();
  void notify() { changed_->Notify(); }
  WallTime now() const { return options_.Now(); }

  const Options options_;
  const log::Logger log_;
  const std::shared_ptr<base::Signal> changed_ = std::make_shared<base::Signal>();

  mutable std::mutex mu_;
  Facts facts_;
  bool capture_ = false;
  int open_ = 0;
  std::string asked_;
  std::string desktop_;
  uint32_t last_pid_ = 0;
};

}  // namespace velmora::winscreen
