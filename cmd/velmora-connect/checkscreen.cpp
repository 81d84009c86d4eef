#include "cmd/velmora-connect/checkscreen.h"

#include <ostream>

#include "cmd/velmora-connect/options.h"
#include "cmd/velmora-connect/reach.h"
#include "internal/base/async.h"
#include "internal/screen/screen.h"
#include "internal/service/control.h"
#include "internal/store/config.h"

namespace velmora::connect {

using base::Context;
using base::Task;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kUsage = "usage: velmora-connect check-screen [--wait SECONDS]\n";
constexpr std::int64_t kMaxWait = 600;

// The report this system would ask the running service for; there is none.
bool ScreenReport() { return false; }

// The notice for a connector service that is known not to run; empty when it runs or when the
// service manager cannot tell.
std::string ServiceNotice(const app& a) {
  const service::ServiceProps props = a.unitProps ? a.unitProps() : service::Props();
  if (props.error) return "";
  std::string next;
  if (!props.installed) {
    next = "Install the connector: run the velmora installer again.";
  } else if (props.properties.contains("ActiveState") &&
             props.properties.at("ActiveState") == "active") {
    return "";
  } else {
    next = "sc.exe start velmora-connect (as administrator)";
  }
  return "The connector's service is not running, so no screen method was chosen yet.\n"
         "  next: " +
         next + "\n\n";
}

}  // namespace

Task<bool> waitScreenReport(const Context& ctx, std::chrono::seconds wait, const app& a) {
  base::SystemClock system;
  base::Clock& clock = a.clock ? *a.clock : system;
  const auto deadline = clock.Steady() + wait;
  for (;;) {
    if (ScreenReport()) co_return true;
    if (clock.Steady() >= deadline) co_return false;
    auto sleeping = base::Sleep(ctx, 500ms, clock);
    if (auto slept = co_await std::move(sleeping); !slept) co_return false;
  }
}

std::optional<std::chrono::seconds> checkScreenArgs(const Args& args, std::ostream& err) {
  std::int64_t wait = 0;
  Options options("check-screen");
  options.Number("wait", &wait, "wait up to this many seconds for the screen to be set up");
  if (options.Parse(args, err) != Options::Outcome::kParsed || !options.Rest().empty() ||
      wait < 0 || wait > kMaxWait) {
    err << kUsage << std::flush;
    return std::nullopt;
  }
  return std::chrono::seconds(wait);
}

Task<int> checkScreen(Args args, app a, Context ctx) {
  const std::optional<std::chrono::seconds> wait = checkScreenArgs(args, *a.errOut);
  if (!wait) co_return 2;

  auto reading = offThread<std::pair<std::string, std::string>>([&a] {
    auto config = store::LoadConfig(a.layout);
    std::string t = config && *config ? (*config)->Target : std::string("127.0.0.1:5900");
    return std::pair{std::move(t), ServiceNotice(a)};
  });
  const std::pair<std::string, std::string> found = co_await std::move(reading);
  const std::string& target = found.first;

  auto waiting = waitScreenReport(ctx, *wait, a);
  if (const bool reported = co_await std::move(waiting); !reported) *a.out << found.second;

  screen::ProbeFunc probe = a.probeScreen;
  if (!probe)
    probe = [](const Context& c, std::string t) { return screen::Probe(c, std::move(t)); };
  auto checking = screen::Check(ctx, a.proc, target, probe);
  const screen::Report report = co_await std::move(checking);
  report.Write(*a.out);
  *a.out << std::flush;
  co_return report.Code();
}

}  // namespace velmora::connect
