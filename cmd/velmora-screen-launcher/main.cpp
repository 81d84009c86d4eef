// velmora-screen-launcher: runs only as its service, started by the service manager with the
// one argument "run".
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "internal/errreport/reporter.h"
#include "internal/launchproto/protocol.h"
#include "internal/sessionlog/file.h"
#include "internal/store/layout.h"
#include "internal/store/secrets.h"
#include "service.h"

namespace {

using namespace velmora;

int Run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    std::printf("%s %s\n", launcher::kProgram.data(), VELMORA_VERSION);
    return 0;
  }
  if (argc != 2 || std::string_view(argv[1]) != "run" ||
      !service::StartedAs(launchproto::kLauncherService)) {
    std::fprintf(stderr,
                 "velmora-screen-launcher runs only as the Windows service "
                 "velmora-screen-launcher (velmora-connect install registers it)\n");
    std::fflush(stderr);
    std::_Exit(2);
  }

  const std::string logs = sessionlog::LogsDir(store::DefaultDir());
  auto [log, close_log] = launcher::OpenLog(logs);
  boost::asio::io_context io;
  auto channel = service::Connect(io.get_executor(), launchproto::kLauncherService);
  if (!channel) {
    log.Error("screen.launcher.service_failed", {{"err", channel.error()}});
    close_log();
    std::_Exit(1);
  }
  std::uint32_t code = 1;
  boost::asio::co_spawn(
      io,
      [&]() -> base::Task<void> {
        screenlauncher::Options defaults;
        code = co_await launcher::Execute(**channel, log, std::move(defaults));
        (void)(*channel)->Report(service::Status{service::State::kStopped, false, {}, code});
      },
      boost::asio::detached);
  io.run();
  close_log();
  errreport::Flush();
  std::_Exit(static_cast<int>(code));
}

}  // namespace

int main(int argc, char** argv) {
  std::shared_ptr<errreport::Reporter> reporter =
      errreport::New(VELMORA_REPORT_KEY, VELMORA_VERSION, VELMORA_DEFAULT_SERVER);
  errreport::SetCurrentReporter(reporter);
  if (reporter) {
    reporter->UseProxyFrom([]() -> std::optional<proxychoice::ProxyURL> {
      store::Layout layout;
      layout.Dir = store::DefaultDir();
      auto proxy = store::LoadProxy(layout);
      if (!proxy) return std::nullopt;
      return std::move(*proxy);
    });
  }
  const int code = errreport::Guard("launcher", [&] { return Run(argc, argv); });
  errreport::Flush();
  return code;
}
