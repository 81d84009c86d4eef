#include "internal/service/control.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include "internal/base/log.h"
#include "internal/service/cmdline.h"
#include "internal/service/programs.h"
#include "internal/winacl/acl.h"
#include "internal/winacl/describe.h"

namespace velmora::service {
namespace {

using base::Error;
using base::Result;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kNotInstalledStart =
    "the service is not installed (run the installer again, or: velmora-connect install as "
    "administrator)";

bool Missing(const Error& err) { return WinCode(err) == kErrorServiceDoesNotExist; }

bool Pending(std::uint32_t state) {
  return state == kStateStartPending || state == kStateStopPending ||
         state == kStateContinuePending || state == kStatePausePending;
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return text;
}

// A path cleaned as the system cleans one, compared without letter case.
std::string CleanKey(const std::string& path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && (clean.ends_with('/') || clean.ends_with('\\'))) clean.pop_back();
  return Lower(clean);
}

ServiceConfig Config(std::string display, std::string description) {
  ServiceConfig config;
  config.display_name = std::move(display);
  config.description = std::move(description);
  return config;
}

std::function<Result<void>(Service&)> AfterCreate(std::vector<std::string> privileges,
                                                  std::string_view wrap) {
  return
      [privileges = std::move(privileges), wrap = std::string(wrap)](Service& s) -> Result<void> {
        if (auto restart = restartOnFailure(s); !restart) return restart;
        if (auto limited = requirePrivileges(s, privileges); !limited) {
          return base::Fail(MarkSecurity(Error::Wrap(wrap, limited.error())));
        }
        return {};
      };
}

// Stop and delete one service for uninstall; nothing is written for a missing one when
// absent is empty.
Result<void> Remove(std::ostream& out, std::string_view name, std::string_view absent,
                    std::string_view stop_text, std::string_view delete_text,
                    std::string_view removed, const Waits& waits) {
  if (!Elevated()) return base::Fail(ErrNotElevated);
  auto manager = ServiceManager::Connect();
  if (!manager) return base::Fail(manager.error());
  auto opened = manager->Open(name);
  if (!opened) {
    if (!Missing(opened.error())) return base::Fail(opened.error());
    if (!absent.empty()) out << absent << '\n';
    return {};
  }
  if (auto stopped = stopAndWait(*opened, waits); !stopped) {
    return base::Fail(Error::Wrap(stop_text, stopped.error()));
  }
  if (auto deleted = opened->Delete(); !deleted) {
    return base::Fail(Error::Wrap(delete_text, deleted.error()));
  }
  out << removed << '\n';
  return {};
}

// WinMgr's calls that have nothing to do for a service that is not installed.
Result<void> IfInstalled(std::string_view name, const std::function<Result<void>(Service&)>& act) {
  auto manager = ServiceManager::Connect();
  if (!manager) return base::Fail("service manager: {}", manager.error());
  auto service = manager->Open(name);
  if (!service) {
    if (Missing(service.error())) return {};
    return base::Fail("open {}: {}", name, service.error());
  }
  return act(*service);
}

}  // namespace

Error MarkSecurity(const Error& err) {
  return Error::WithPayload(err.Message(), SecurityFailure{}, {err});
}

bool IsSecurityFailure(const Error& err) { return base::As<SecurityFailure>(err) != nullptr; }

std::string ProgramPath() {
  return (std::filesystem::path(programDir()) / kConnectProgram).string();
}

std::string programOf(std::string_view command_line) {
  const auto end = command_line.find("\" ");
  std::string_view program = command_line.substr(0, end);
  while (program.starts_with('"')) program.remove_prefix(1);
  while (program.ends_with('"')) program.remove_suffix(1);
  return std::string(program);
}

std::pair<std::string, std::string> StateWords(std::uint32_t state) {
  switch (state) {
    case kStateStartPending:
      return {"activating", "start-pending"};
    case kStateStopPending:
      return {"deactivating", "stop-pending"};
    case kStateRunning:
      return {"active", "running"};
    case kStateContinuePending:
    case kStatePausePending:
    case kStatePaused:
      return {"inactive", "paused"};
    default:
      return {"inactive", "stopped"};
  }
}

std::string StartTypeWord(std::uint32_t start_type) {
  switch (start_type) {
    case kStartAutomatic:
      return "enabled";
    case kStartDisabled:
      return "disabled";
    default:
      return "manual";
  }
}

Result<void> SetStartAtBoot(bool) { return base::Fail(ErrStartAtBootByInstaller); }

Result<ServiceSpec> spec(std::string_view name) {
  if (name == kConnectService) {
    return ServiceSpec{
        Config("velmora connector",
               "Links this computer to your velmora account so you can open its screen in the "
               "browser. Dials out only; forwards only to the screen server on 127.0.0.1."),
        AfterCreate({"SeChangeNotifyPrivilege"}, "limit the service's privileges")};
  }
  if (name == kLauncherService) {
    return ServiceSpec{
        Config("velmora screen launcher",
               "Starts velmora's screen helper on this computer's screen (also the lock screen) "
               "when the velmora connector asks. Holds only the rights needed for that."),
        AfterCreate({"SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege",
                     "SeChangeNotifyPrivilege"},
                    "limit the launcher's privileges")};
  }
  return base::Fail("no service {}", name);
}

Result<void> restartOnFailure(Service& service) {
  using namespace std::chrono_literals;
  const FailureActions actions{{5s, 10s, 30s}, 86400s, true};
  if (auto set = service.SetFailureActions(actions); !set) {
    return base::Fail(Error::Wrap("set restart on failure", set.error()));
  }
  return {};
}

Result<void> requirePrivileges(Service& service, const std::vector<std::string>& names) {
  return service.SetRequiredPrivileges(names);
}

Result<void> stopAndWait(Service& service, const Waits& waits) {
  const auto deadline = SteadyClock::now() + waits.timeout;
  bool sent = false;
  for (;;) {
    auto status = service.Query();
    if (!status) return base::Fail(status.error());
    if (status->state == kStateStopped) return {};
    if (!Pending(status->state) && !sent) {
      auto stop = service.Control(kControlStop);
      if (!stop) {
        const std::uint32_t code = WinCode(stop.error());
        if (code != kErrorServiceNotActive && code != kErrorServiceCannotAcceptCtrl &&
            code != kErrorInvalidServiceControl) {
          return base::Fail(stop.error());
        }
      }
      sent = true;
    }
    if (SteadyClock::now() > deadline) {
      return base::Fail("the service did not stop within {}", log::FormatDuration(waits.timeout));
    }
    std::this_thread::sleep_for(waits.poll);
  }
}

Result<void> startAndWait(Service& service, const Waits& waits) {
  if (auto started = service.Start();
      !started && WinCode(started.error()) != kErrorServiceAlreadyRunning) {
    return base::Fail(started.error());
  }
  const auto deadline = SteadyClock::now() + waits.timeout;
  for (;;) {
    auto status = service.Query();
    if (!status) return base::Fail(status.error());
    if (status->state == kStateStopped) {
      return base::Fail("the service stopped at its start (exit code {})", status->win32_exit_code);
    }
    if (status->state == kStateRunning) return {};
    if (SteadyClock::now() > deadline) {
      return base::Fail("the service did not start within {}", log::FormatDuration(waits.timeout));
    }
    std::this_thread::sleep_for(waits.poll);
  }
}

Result<void> disable(Service& service) {
  auto config = service.Config();
  if (!config) return base::Fail(config.error());
  config->start_type = kStartDisabled;
  return service.ChangeConfig(*config);
}

Result<Service> registerService(const ServiceManager& manager, std::string_view name,
                                const std::string& program, const std::vector<std::string>& args,
                                const std::function<Result<void>(Service&)>& hook,
                                const ServiceConfig& config, const Waits& waits) {
  // The program always in quotes: programOf reads a path without blanks, unquoted, as the
  // whole line.
  ServiceConfig wanted = config;
  wanted.command_line = "\"" + program + "\"";
  for (const std::string& arg : args) wanted.command_line += " " + QuoteArg(arg);
  wanted.delayed_auto_start = false;

  bool created = false;
  auto service = manager.Open(name);
  if (!service) {
    if (!Missing(service.error())) {
      return base::Fail("register the service {}: {}", name, service.error());
    }
    service = manager.Create(name, wanted);
    if (!service) return base::Fail("register the service {}: {}", name, service.error());
    created = true;
  } else if (auto changed = service->ChangeConfig(wanted); !changed) {
    return base::Fail("register the service {}: {}", name, changed.error());
  }

  auto hooked = hook(*service);
  if (hooked) return std::move(*service);
  // Nothing half-made stays: a new service goes, an existing one stays down.
  (void)stopAndWait(*service, waits);
  if (created) {
    (void)service->Delete();
    return base::Fail(hooked.error());
  }
  if (auto disabled = disable(*service); !disabled) {
    return base::Fail("{}; and the service {} could not be disabled: {}", hooked.error(), name,
                      disabled.error().Message());
  }
  return base::Fail(hooked.error());
}

Result<void> Start(const Waits& waits) {
  auto manager = ServiceManager::Connect();
  if (!manager) return base::Fail(manager.error());
  auto service = manager->Open(kConnectService);
  if (!service) {
    if (Missing(service.error())) return base::Fail(Error(std::string(kNotInstalledStart)));
    return base::Fail(service.error());
  }
  if (auto stopped = stopAndWait(*service, waits); !stopped) return stopped;
  return service->Start();
}

Result<void> StopIfInstalled(const Waits& waits) {
  auto manager = ServiceManager::Connect();
  if (!manager) return base::Fail(manager.error());
  auto service = manager->Open(kConnectService);
  if (!service) {
    if (Missing(service.error())) return {};
    return base::Fail(service.error());
  }
  return stopAndWait(*service, waits);
}

ServiceProps Props() {
  ServiceProps props;
  auto manager = ServiceManager::Connect();
  if (!manager) {
    props.error = manager.error();
    return props;
  }
  auto service = manager->Open(kConnectService);
  if (!service) {
    if (!Missing(service.error())) props.error = service.error();
    return props;
  }
  props.installed = true;
  auto status = service->Query();
  if (!status) {
    props.error = status.error();
    return props;
  }
  auto config = service->Config();
  if (!config) {
    props.error = config.error();
    return props;
  }
  auto [active, sub] = StateWords(status->state);
  props.properties["ActiveState"] = std::move(active);
  props.properties["SubState"] = std::move(sub);
  props.properties["UnitFileState"] = StartTypeWord(config->start_type);
  if (CleanKey(programOf(config->command_line)) != CleanKey(ProgramPath())) {
    props.properties["Program"] = "other";
  }
  return props;
}

Result<void> Status(std::ostream& out) {
  const ServiceProps props = Props();
  const std::string program = ProgramPath();
  std::error_code ec;
  const bool present = std::filesystem::exists(program, ec);
  out << "installed: " << (props.installed && present ? "yes" : "no") << '\n';
  out << "  program: " << program << " (" << (present ? "present" : "missing") << ")\n";
  if (props.error) return base::Fail("service manager: {}", *props.error);
  if (props.installed) {
    out << "service: " << props.properties.at("ActiveState") << " ("
        << props.properties.at("SubState")
        << "), starts at boot: " << props.properties.at("UnitFileState") << '\n';
  } else {
    out << "service: not installed (run the installer)" << '\n';
  }
  return {};
}

Result<void> Uninstall(std::ostream& out, const Waits& waits) {
  return Remove(out, kConnectService, "service: not installed",
                "stop the service (nothing removed)", "delete the service", "service: removed",
                waits);
}

Result<void> UninstallLauncher(std::ostream& out, const Waits& waits) {
  return Remove(out, kLauncherService, "", "stop the screen launcher (nothing removed)",
                "delete the screen launcher", "screen launcher: removed", waits);
}

bool LauncherInstalled() { return launcherPresent(programDir()); }

LauncherState LauncherRunning() {
  auto manager = ServiceManager::Connect();
  if (!manager) return {};
  auto service = manager->Open(kLauncherService);
  if (!service) return {};
  auto status = service->Query();
  if (!status || status->state != kStateRunning) return {};
  return {true, status->process_id};
}

Result<std::set<std::string>> Snapshot(const std::vector<std::string>& names) {
  auto manager = ServiceManager::Connect();
  if (!manager) return base::Fail("service manager: {}", manager.error());
  std::set<std::string> present;
  for (const std::string& name : names) {
    auto service = manager->Open(name);
    if (service) {
      present.insert(name);
    } else if (!Missing(service.error())) {
      return base::Fail("read the service {}: {}", name, service.error());
    }
  }
  return present;
}

Result<void> checkNotWritable(const std::string& path) {
  auto description = winacl::DescribePath(path);
  if (!description) return base::Fail("read the access list of {}: {}", path, description.error());
  if (auto checked = winacl::CheckNotWritable(*description); !checked) {
    return base::Fail(MarkSecurity(
        base::Errorf("{}: {}. The service would run a program others can change; delete {} as an "
                     "administrator, then install again",
                     path, checked.error().Message(), InstallDir())));
  }
  return {};
}

Result<ServiceInfo> WinMgr::Info(std::string_view name) const {
  auto manager = ServiceManager::Connect();
  if (!manager) return base::Fail("service manager: {}", manager.error());
  auto service = manager->Open(name);
  if (!service) return base::Fail("open {}: {}", name, service.error());
  auto status = service->Query();
  if (!status) return base::Fail("query {}: {}", name, status.error());
  auto config = service->Config();
  if (!config) return base::Fail("read {}: {}", name, config.error());
  return ServiceInfo{status->state == kStateRunning, programOf(config->command_line)};
}

Result<void> WinMgr::Stop(std::string_view name) const {
  return IfInstalled(name, [&](Service& service) { return stopAndWait(service, waits_); });
}

Result<void> WinMgr::Register(std::string_view name, const std::string& program) const {
  auto wanted = spec(name);
  if (!wanted) return base::Fail(wanted.error());
  auto manager = ServiceManager::Connect();
  if (!manager) return base::Fail("service manager: {}", manager.error());
  auto service = registerService(*manager, name, program, {"run"}, wanted->after_create,
                                 wanted->config, waits_);
  if (!service) return base::Fail(service.error());
  return {};
}

Result<void> WinMgr::Start(std::string_view name) const {
  auto manager = ServiceManager::Connect();
  if (!manager) return base::Fail("service manager: {}", manager.error());
  auto service = manager->Open(name);
  if (!service) return base::Fail("open {}: {}", name, service.error());
  return startAndWait(*service, waits_);
}

Result<void> WinMgr::Remove(std::string_view name) const {
  if (auto stopped = Stop(name); !stopped) return stopped;
  return IfInstalled(name, [](Service& service) { return service.Delete(); });
}

Result<void> WinMgr::Disable(std::string_view name) const {
  return IfInstalled(name, [](Service& service) { return disable(service); });
}

}  // namespace velmora::service
