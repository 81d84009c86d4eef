#include "service.h"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/async.h"
#include "internal/errreport/reporter.h"
#include "internal/screenlauncher/privileges.h"
#include "internal/sessionlog/file.h"
#include "internal/sessionlog/text_handler.h"
#include "internal/service/control_loop.h"

namespace velmora::launcher {
namespace {

using base::Context;
using base::Task;

constexpr std::string_view kComponent = "screen.launcher";

errreport::Fields Step(std::string_view step) { return {{"step", std::string(step)}}; }

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

// The screen helper beside the running program. Kept out of the coroutine: GCC 12 frees the
// temporaries of such an expression there twice.
std::string HelperBeside(const std::string& own) {
  return (std::filesystem::path(own).parent_path() / kHelperProgram).string();
}

std::optional<std::string> OwnPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path.string();
}

}  // namespace

std::pair<log::Logger, std::function<void()>> OpenLog(std::string_view logs_dir) {
  auto file = sessionlog::File::OpenNamed(logs_dir, "launcher.log");
  if (!file) return {log::Logger::Discard(), [] {}};
  auto handler =
      std::make_shared<sessionlog::TextHandler>(sessionlog::FileSink(*file), log::Level::kInfo);
  return {log::Logger(handler), [file = *file] { (void)file->Close(); }};
}

Task<std::uint32_t> Execute(service::Channel& channel, log::Logger log,
                            screenlauncher::Options base) {
  (void)channel.Report(service::kStartPending);

  screenlauncher::System& system =
      base.system != nullptr ? *base.system : screenlauncher::SystemPlatform();
  // Before the drop, which takes what this may need; a failure shows at each start ("job: ...").
  (void)system.PrepareJobs();
  auto privileges = screenlauncher::DropOwnPrivileges(system.Own());
  if (!privileges) {
    log.Error("screen.launcher.privileges", {{"err", privileges.error()}});
    errreport::Capture(kComponent, base::Error("the launcher could not remove its privileges"),
                       Step("privileges"));
    co_return 1;
  }
  const auto own = OwnPath();
  if (!own) co_return 1;
  const std::string names = Joined(*privileges);
  log.Info("screen.launcher.start", {{"version", VELMORA_VERSION}, {"privileges", names}});

  screenlauncher::Options options = std::move(base);
  options.helper = HelperBeside(*own);
  options.log = log;
  options.report = [](const base::Error& err) {
    errreport::Capture(kComponent, err, Step("listen"));
  };
  service::Work serve = [options](Context c) -> Task<base::Result<void>> {
    co_return co_await screenlauncher::Serve(c, options);
  };
  const service::Ending ending = co_await service::RunUntilStopped(channel, std::move(serve));
  if (ending.stopped) {
    log.Info("screen.launcher.stopped");
    co_return 0;
  }
  // Serve gives no error of its own: its end is the failure.
  const std::string text = ending.result ? "<nil>" : ending.result.error().Message();
  log.Error("screen.launcher.stopped_by_itself", {{"err", text}});
  errreport::Capture(kComponent, base::Error("the launcher stopped by itself"), Step("serve"));
  co_return 1;
}

}  // namespace velmora::launcher
