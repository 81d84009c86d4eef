// A run has one of three shapes, fixed at its start: not linked (waiting), linked without a key
// (waiting), linked (link, poll and hub). The hub runs in each of them.
#include "cmd/velmora-connect/serve.h"

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/async.h"
#include "internal/enrol/text.h"
#include "internal/errreport/reporter.h"
#include "internal/media/direct/peer.h"
#include "internal/media/host.h"
#include "internal/service/control.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"
#include "internal/supervisor/supervisor.h"
#include "internal/tunnel/ending.h"
#include "internal/winscreen/hub.h"

namespace velmora::connect {
namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Result;
using base::Task;

constexpr std::chrono::seconds kGrace{5};
constexpr std::chrono::seconds kPausePoll{2};
constexpr std::string_view kDefaultTarget = "127.0.0.1:5900";
// The beginning of the helper pipes' names.
constexpr std::string_view kHelperPipes = "\\\\.\\pipe\\velmora-";

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What screenHub gives the run.
struct ScreenHub {
  std::shared_ptr<winscreen::Hub> hub;
  supervisor::Task run;
  std::shared_ptr<media::Host> host;  // none when the own capture cannot run here
};

ScreenHub screenHub(const log::Logger& log, const std::string& target, const app& a) {
  winscreen::Options options;
  options.Target = target;
  options.Password = [layout = a.layout] { return store::LoadScreenPassword(layout); };
  options.Log = log;
  options.Installed = [] { return service::LauncherInstalled(); };
  options.LauncherUp = [] { return service::LauncherRunning().running; };
  std::shared_ptr<winscreen::Hub> hub = winscreen::Hub::New(std::move(options));

  media::Options host;
  host.Codecs = {"avc1.42E01F", "avc1.640028"};
  host.Input = media::Input{.Pointer = true, .Keys = true, .Clipboard = false};
  host.Start =
      media::StartParams{.MaxWidth = 1920, .MaxHeight = 1080, .FPS = 30, .BitrateKbps = 4000};
  host.Dir = std::string(kHelperPipes);
  host.Launch = hub->Launcher();
  host.HelperSID = [hub] { return hub->HelperSID(); };
  host.Direct = directFactory(log);
  host.Failed = [hub](std::string_view word) { hub->MediaFailed(word); };
  host.Log = log;
  auto made = media::NewHost(std::move(host));
  std::shared_ptr<media::Host> session_host;
  if (made) {
    session_host = std::move(*made);
  } else {
    log.Warn("our own screen capture cannot run here", {{"err", made.error()}});
  }
  supervisor::Task run = [hub](Context c) { return hub->Run(std::move(c)); };
  return {std::move(hub), std::move(run), std::move(session_host)};
}

Task<Result<void>> waitTask(Context ctx) {
  co_await ctx.Wait();
  co_return Result<void>();
}

// The shape of a computer that is not linked or has no key: the hub alone runs.
Task<Result<void>> waitShape(Context ctx, log::Logger log, supervisor::Task hub) {
  std::vector<supervisor::Task> tasks{waitTask, std::move(hub)};
  const std::chrono::nanoseconds grace = kGrace;
  co_return co_await supervisor::Run(std::move(ctx), std::move(log), grace, std::move(tasks));
}

// Saves the link state for status; a failure is logged and otherwise ignored.
void saveLinkState(const log::Logger& log, const store::Layout& layout, std::string_view link,
                   std::string_view device_id, std::string_view cause) {
  const store::RunState state{std::string(link), std::string(device_id), std::string(cause),
                              UnixNow()};
  if (auto saved = store::SaveRunState(layout, state); !saved) {
    log.Warn("the link state could not be saved", {{"err", saved.error()}});
  }
}

// The tunnel's OnRevoked: both files are always tried.
Result<void> forgetKey(const store::Layout& layout) {
  std::vector<base::Error> failures;
  if (auto deleted = store::DeleteKey(layout); !deleted) failures.push_back(deleted.error());
  if (auto deleted = store::DeleteScreenPassword(layout); !deleted) {
    failures.push_back(deleted.error());
  }
  if (failures.empty()) return {};
  if (failures.size() == 1) return base::Fail(failures.front());
  return base::Fail(base::Error::Join(std::move(failures)));
}

}  // namespace

void switchRuntime::attach(std::shared_ptr<tunnel::Tunnel> tn) {
  const std::lock_guard lock(mu_);
  tn_ = std::move(tn);
}

std::shared_ptr<tunnel::Tunnel> switchRuntime::tunnel() const {
  const std::lock_guard lock(mu_);
  return tn_;
}

Task<void> switchRuntime::reload() {
  // Only the poll task reloads, so taking the tunnel out of the lock keeps the order of changes.
  const std::shared_ptr<tunnel::Tunnel> tn = tunnel();
  if (!tn) co_return;
  auto config = store::LoadConfig(layout_);
  if (!config || !*config) co_return;
  co_await applySwitch(*tn, **config);
}

Task<void> applySwitch(tunnel::Tunnel& tn, const store::Config& config) {
  co_await tn.SetOff(config.Off);
  co_await tn.SetPaused(config.Paused);
}

Result<bool> directOff() {
  const char* value = std::getenv(kDirectVariable.data());
  if (value == nullptr || *value == '\0') return false;
  if (std::string_view(value) == "off") return true;
  return base::Fail(base::Error(fmt::format("{}={}: only \"off\" is known (or leave it unset)",
                                            kDirectVariable, quoteText(value))));
}

media::DirectFactory directFactory(log::Logger log) {
  const auto off = directOff();
  if (!off || *off) return nullptr;
  return media::direct::Factory(std::move(log));
}

Task<Result<void>> serve(Context ctx, log::Logger log, app a) {
  if (auto off = directOff(); !off) co_return base::Fail(off.error());

  auto loaded = store::LoadConfig(a.layout);
  if (!loaded) co_return base::Fail(loaded.error());
  const std::optional<store::Config> config = std::move(*loaded);
  if (config) errreport::SetServer(config->Server);
  const std::string target = config ? config->Target : std::string(kDefaultTarget);

  auto sw = std::make_shared<switchRuntime>(a.layout);
  a.sw = sw;
  ScreenHub screen = screenHub(log, target, a);

  if (!config || config->DeviceID.empty()) {
    log.Info("this computer is not linked yet; waiting (run join to link it)");
    co_return co_await waitShape(ctx, log, screen.run);
  }
  const std::string device_id = config->DeviceID;

  auto seed = store::LoadKey(a.layout);
  if (!seed) {
    if (!base::Is(seed.error(), store::ErrNoKey)) co_return base::Fail(seed.error());
    log.Info("this computer has no key (it was removed from the server, or never linked); waiting");
    co_return co_await waitShape(ctx, log, screen.run);
  }

  base::Secret password;
  if (auto read = store::LoadScreenPassword(a.layout); read) {
    password = std::move(*read);
  } else if (!base::Is(read.error(), store::ErrNoScreenPassword)) {
    co_return base::Fail(read.error());
  }

  auto proxy = store::LoadProxy(a.layout);
  if (!proxy) co_return base::Fail(proxy.error());
  if (*proxy) {
    log.Info("every connection to the server goes through the proxy",
             {{"proxy", (*proxy)->Scheme() + "://" + (*proxy)->Host()}});
  }
  if (auto reporter = errreport::CurrentReporter()) reporter->UseProxy(*proxy);

  tunnel::Options options;
  options.Server = config->Server;
  options.DeviceID = device_id;
  // The tunnel is the seed's one holder from here; its end (a revocation, or serve's) wipes it.
  options.Seed = std::move(*seed);
  options.ScreenPassword = std::move(password);
  options.Target = config->Target;
  options.Version = a.version;
  options.OS = enrol::CleanLocal(a.osName ? a.osName() : std::string(), "windows");
  options.Agent = "windows/amd64";
  options.Proxy = std::move(*proxy);
  options.Paused = config->Paused;
  options.Off = config->Off;
  options.Log = log;
  options.OnState = [log, layout = a.layout, device_id](std::string_view link,
                                                        std::string_view cause) {
    log.Info("link state", {{"link", link}, {"cause", cause}, {"device_id", device_id}});
    saveLinkState(log, layout, link, device_id, cause);
  };
  options.OnRevoked = [layout = a.layout] { return forgetKey(layout); };
  options.Screen = [hub = screen.hub] { return hub->Current(); };
  options.ScreenChanged = screen.hub->Changed();
  options.ScreenSessions = screen.hub;
  options.Media = screen.host;
  auto made = tunnel::Tunnel::New(std::move(options));
  if (!made) {
    log.Info("link state", {{"link", tunnel::kLinkOffline},
                            {"cause", tunnel::kCauseLocalProblem},
                            {"device_id", device_id}});
    saveLinkState(log, a.layout, tunnel::kLinkOffline, device_id, tunnel::kCauseLocalProblem);
    co_return base::Fail(made.error());
  }
  sw->attach(std::move(*made));

  supervisor::Task link = [sw](Context c) -> Task<Result<void>> {
    std::shared_ptr<tunnel::Tunnel> tn = sw->tunnel();
    auto ran = co_await tn->Run(c);
    if (ran || !base::Is(ran.error(), tunnel::ErrRevoked)) co_return ran;
    // The computer stays revoked: the seed goes with the tunnel, the hub and the poll go on.
    sw->attach(nullptr);
    tn.reset();
    co_await c.Wait();
    co_return Result<void>();
  };
  supervisor::Task poll = [sw](Context c) -> Task<Result<void>> {
    for (;;) {
      auto slept = co_await base::Sleep(c, kPausePoll);
      if (!slept) co_return Result<void>();
      co_await sw->reload();
    }
  };
  std::vector<supervisor::Task> tasks{std::move(link), std::move(poll), screen.run};
  const std::chrono::nanoseconds grace = kGrace;
  co_return co_await supervisor::Run(ctx, log, grace, std::move(tasks));
}

}  // namespace velmora::connect
