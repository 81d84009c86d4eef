#include "internal/winscreen/hub.h"

#include <utility>

#include "internal/launchproto/protocol.h"

namespace velmora::winscreen {

namespace {

constexpr std::chrono::seconds kDefaultEvery{10};
constexpr std::chrono::seconds kDefaultStartWait{10};

Options withDefaults(Options options) {
  if (!options.Now) options.Now = [] { return std::chrono::system_clock::now(); };
  if (options.Every <= std::chrono::nanoseconds::zero()) options.Every = kDefaultEvery;
  if (options.StartWait <= std::chrono::nanoseconds::zero()) options.StartWait = kDefaultStartWait;
  if (options.Pipe.empty()) options.Pipe = std::string(launchproto::kLauncherPipe);
  if (!options.LauncherPeer) options.LauncherPeer = LauncherPeer;
  if (!options.ConsoleUserSID) options.ConsoleUserSID = [] { return winsession::ConsoleUserSID(); };
  if (!options.SignInSID) options.SignInSID = [] { return winsession::SignInSID(); };
  return options;
}

}  // namespace

std::shared_ptr<Hub> Hub::New(Options options) {
  auto hub = std::make_shared<Hub>(Private{}, std::move(options));
  hub->read();
  return hub;
}

Hub::Hub(Private, Options options)
    : options_(withDefaults(std::move(options))),
      log_(options_.Log ? *options_.Log : log::Logger::Discard()),
      asked_(options_.FirstDesktop) {}

base::Task<base::Result<void>> Hub::Run(base::Context ctx) {
  for (;;) {
    const base::Result<void> slept = co_await base::Sleep(ctx, options_.Every);
    if (!slept) co_return base::Result<void>();
    read();
  }
}

void Hub::read() {
  const bool installed = options_.Installed && options_.Installed();
  const bool launcher_up = installed && options_.LauncherUp && options_.LauncherUp();
  bool changed = false;
  bool capture = false;
  {
    const std::lock_guard lock(mu_);
    facts_.Installed = installed;
    facts_.LauncherUp = launcher_up;
    if (open_ == 0) {
      const bool offer =
          Offer(facts_.Installed, facts_.LauncherUp, facts_.LinkNoMedia, facts_.FailedAt, now());
      changed = offer != capture_;
      capture_ = offer;
    }
    capture = capture_;
  }
  if (changed) {
    log_.Info("screen.choice", {{"capture", capture}});
    notify();
  }
}

bool Hub::Capture() const {
  const std::lock_guard lock(mu_);
  return capture_;
}

base::Result<std::string> Hub::HelperSID() {
  base::Result<std::string> user = options_.ConsoleUserSID();
  const bool nobody = !user && base::Is(user.error(), winsession::ErrNobodySignedIn);
  if (!user && !nobody) return user;
  std::string desktop;
  {
    const std::lock_guard lock(mu_);
    desktop_ = Plan(asked_, !nobody);
    desktop = desktop_;
  }
  if (desktop == kDesktopWinlogon) return options_.SignInSID();
  if (nobody) return base::Fail(winsession::ErrNobodySignedIn);
  return user;
}

std::string Hub::PlannedDesktop() const {
  const std::lock_guard lock(mu_);
  return desktop_;
}

Facts Hub::CurrentFacts() const {
  const std::lock_guard lock(mu_);
  return facts_;
}

tunnel::Screen Hub::Current() const {
  if (Capture()) return tunnel::Screen::Own();
  base::Secret password;
  if (options_.Password) {
    base::Result<base::Secret> read = options_.Password();
    if (read) password = std::move(*read);
  }
  return tunnel::Screen::VNC(options_.Target, std::move(password));
}

void Hub::LinkAnswer(bool answered) {
  {
    const std::lock_guard lock(mu_);
    facts_.LinkNoMedia = !answered;
  }
  read();
}

void Hub::StreamOpened(std::string_view /*method*/) {
  const std::lock_guard lock(mu_);
  ++open_;
}

void Hub::StreamClosed(std::string_view /*method*/, int64_t /*bytes*/, double /*seconds*/) {
  {
    const std::lock_guard lock(mu_);
    if (open_ > 0) --open_;
  }
  read();
}

void Hub::MediaFailed(std::string_view word) {
  {
    const std::lock_guard lock(mu_);
    facts_.FailedAt = now();
  }
  log_.Info("screen capture failed to start", {{"reason", word}});
  read();
}

}  // namespace velmora::winscreen
