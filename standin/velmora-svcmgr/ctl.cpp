// velmora-svcctl: the service manager from a terminal, for tests, the demo and a person.
//   velmora-svcctl list
//   velmora-svcctl query NAME
//   velmora-svcctl start NAME | stop NAME | delete NAME
//   velmora-svcctl config NAME [start=automatic|demand|disabled]
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "internal/service/manager.h"

namespace {

using namespace velmora;
using service::ServiceManager;

constexpr std::string_view kUsage =
    "usage: velmora-svcctl list | query NAME | start NAME | stop NAME | delete NAME |\n"
    "       config NAME [start=automatic|demand|disabled]\n";

std::string_view StateName(std::uint32_t state) {
  switch (state) {
    case service::kStateStopped:
      return "stopped";
    case service::kStateStartPending:
      return "start-pending";
    case service::kStateStopPending:
      return "stop-pending";
    case service::kStateRunning:
      return "running";
    default:
      return "paused";
  }
}

std::string_view StartName(std::uint32_t start) {
  switch (start) {
    case service::kStartAutomatic:
      return "automatic";
    case service::kStartDisabled:
      return "disabled";
    default:
      return "demand";
  }
}

int Report(const velmora::base::Error& err) {
  std::fprintf(stderr, "velmora-svcctl: %s (%u)\n", err.Message().c_str(), service::WinCode(err));
  return 1;
}

int Run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  auto manager = ServiceManager::Connect();
  if (!manager) return Report(manager.error());
  const std::string& command = args[0];
  if (command == "list" && args.size() == 1) {
    auto names = manager->List();
    if (!names) return Report(names.error());
    for (const std::string& name : *names) std::printf("%s\n", name.c_str());
    return 0;
  }
  if (args.size() < 2) {
    std::fputs(kUsage.data(), stderr);
    return 2;
  }
  auto service = manager->Open(args[1]);
  if (!service) return Report(service.error());
  if (command == "query" && args.size() == 2) {
    auto status = service->Query();
    if (!status) return Report(status.error());
    std::printf("%s: %s, process %u, exit code %u%s\n", args[1].c_str(),
                StateName(status->state).data(), status->process_id, status->win32_exit_code,
                status->delete_pending ? ", marked for deletion" : "");
    return 0;
  }
  if (command == "start" && args.size() == 2) {
    auto started = service->Start();
    return started ? 0 : Report(started.error());
  }
  if (command == "stop" && args.size() == 2) {
    auto stopped = service->Control(service::kControlStop);
    return stopped ? 0 : Report(stopped.error());
  }
  if (command == "delete" && args.size() == 2) {
    auto deleted = service->Delete();
    return deleted ? 0 : Report(deleted.error());
  }
  if (command == "config" && args.size() <= 3) {
    auto config = service->Config();
    if (!config) return Report(config.error());
    if (args.size() == 3) {
      const std::string& setting = args[2];
      if (setting == "start=automatic") {
        config->start_type = service::kStartAutomatic;
      } else if (setting == "start=demand") {
        config->start_type = service::kStartDemand;
      } else if (setting == "start=disabled") {
        config->start_type = service::kStartDisabled;
      } else {
        std::fputs(kUsage.data(), stderr);
        return 2;
      }
      auto changed = service->ChangeConfig(*config);
      return changed ? 0 : Report(changed.error());
    }
    std::printf("command: %s\nstart: %s\naccount: %s\ndisplay: %s\ndescription: %s\n",
                config->command_line.c_str(), StartName(config->start_type).data(),
                config->account.c_str(), config->display_name.c_str(), config->description.c_str());
    return 0;
  }
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) { return Run(std::vector<std::string>(argv + 1, argv + argc)); }
