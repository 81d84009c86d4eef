#include "cmd/velmora-connect/run.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

#include "cmd/velmora-connect/logs.h"
#include "cmd/velmora-connect/serve.h"
#include "cmd/velmora-connect/stop_context.h"
#include "internal/errreport/reporter.h"
#include "internal/service/control_loop.h"
#include "internal/service/dispatcher.h"
#include "internal/service/programs.h"
#include "internal/store/secrets.h"

namespace velmora::connect {
namespace {

// The service's work from start pending to its exit code, on the manager's channel.
base::Task<int> Execute(service::Channel& channel, app a, log::Logger log) {
  (void)channel.Report(service::kStartPending);
  log.Info("connector started", {{"version", a.version}, {"service", true}});
  service::Work work = [a, log](base::Context c) { return serve(std::move(c), log, a); };
  const service::Ending ending = co_await service::RunUntilStopped(channel, std::move(work));
  if (!ending.stopped) {
    const std::string text = ending.result ? "<nil>" : ending.result.error().Message();
    log.Error("connector stopped by itself", {{"err", text}});
    co_return 1;
  }
  if (!ending.result) {
    log.Error("connector stopped with an error", {{"err", ending.result.error()}});
    co_return 1;
  }
  log.Info("connector stopped");
  co_return 0;
}

}  // namespace

int run(std::vector<std::string>, app a) {
  // A proxy that cannot be read leaves the reporter without one; the run says why later.
  if (auto proxy = store::LoadProxy(a.layout); proxy) {
    if (auto reporter = errreport::CurrentReporter()) reporter->UseProxy(*proxy);
  }
  const ServiceRun as_service = runAsService(a);
  if (as_service.isService) return as_service.code;
  return runForeground(a);
}

ServiceRun runAsService(const app& a) {
  if (!service::StartedAs(service::kConnectService)) return {false, 0};
  // Nothing is logged: no log is open yet, and the logs folder lives in this folder.
  if (!a.layout.Check()) return {true, 1};
  const RunLog opened = newWindowsServiceLogger(a.layout);
  const log::Logger& log = opened.log;
  if (auto checked = runCheck(a); !checked) {
    log.Error("the connector will not start", {{"problem", checked.error().Message()}});
    opened.close();
    return {true, 1};
  }
  const int code = runWithStop({}, [&](base::Context ctx) -> base::Task<int> {
    auto channel = service::Connect(ctx.GetExecutor(), service::kConnectService);
    if (!channel) {
      log.Error("the service manager did not run the connector", {{"err", channel.error()}});
      co_return 1;
    }
    const int result = co_await Execute(**channel, a, log);
    (void)(*channel)->Report(
        service::Status{service::State::kStopped, false, {}, static_cast<std::uint32_t>(result)});
    co_return result;
  });
  opened.close();
  return {true, code};
}

int runForeground(const app& a) {
  const char* logs_directory = std::getenv("LOGS_DIRECTORY");
  const RunLog opened = newServiceLogger(*a.errOut, logs_directory ? logs_directory : "");
  const log::Logger& log = opened.log;
  if (auto checked = runCheck(a); !checked) {
    log.Error("the connector will not start", {{"problem", checked.error().Message()}});
    opened.close();
    return 1;
  }
  const int code = runWithStop(kStopRun, [&](base::Context ctx) -> base::Task<int> {
    log.Info("connector started", {{"version", a.version}, {"protocol", kProtocol}});
    auto served = co_await serve(ctx, log, a);
    if (!served) {
      log.Error("connector stopped with an error", {{"err", served.error()}});
      co_return 1;
    }
    log.Info("connector stopped");
    co_return 0;
  });
  opened.close();
  return code;
}

}  // namespace velmora::connect
