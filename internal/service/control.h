// The connector's whole use of the service manager: the two services' configurations, their
// registration, start, stop, disabling and deletion with bounded waits, their state for status
// and diagnose, the install folder and the running program, and whether the screen launcher is
// installed and running.
//
// Every function connects to the local manager with full access (so it needs administrator
// rights) and blocks the calling thread; keep them off io threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/service/manager.h"

namespace velmora::service {

inline const base::Error ErrNotElevated(
    "this needs administrator rights: run it in a terminal opened as administrator");

// The start type is the installer's to set on this system.
inline const base::Error ErrStartAtBootByInstaller(
    "starting with the computer is set by the installer on this system");

// The payload that marks a failed security check (a program others can change, privileges that
// could not be limited): such a failure must never be answered by putting the services back.
// The service switch finds it with base::As<SecurityFailure> through wrapping and joining.
struct SecurityFailure {};
base::Error MarkSecurity(const base::Error& err);  // the same text, marked
bool IsSecurityFailure(const base::Error& err);

// The process is elevated: administrator rights (effective uid 0 on Linux).
bool Elevated();

// Folders and paths. InstallDir: Program Files joined with "velmora-connect"
// ("/opt/velmora-connect" here). programDir: the running program's folder, InstallDir when its
// path cannot be read. ProgramPath: programDir joined with "velmora-connect.exe".
std::string InstallDir();
std::string programDir();
std::string ProgramPath();

// Every stop and start waits at most timeout, asking the state every poll.
struct Waits {
  std::chrono::milliseconds timeout{20000};
  std::chrono::milliseconds poll{300};
};

// Restarts the connector service: stops it as stopAndWait does, then asks for the start without
// waiting. The record's startService hook.
base::Result<void> Start(const Waits& waits = {});
// Stops the connector service and waits; a service that does not exist (1060) is no error, any
// other failure to open it is. The record's stopService hook.
base::Result<void> StopIfInstalled(const Waits& waits = {});
// The service lines of status; fails only when Props fails. The record's serviceStatus hook.
// It hides dispatcher.h's status record of the same name: a file that includes both names that
// one `struct Status`.
base::Result<void> Status(std::ostream& out);

// The connector service as status, diagnose and startup show see it. installed is false with
// no error when the service does not exist; error is set when the manager cannot be reached
// (installed false) or the service's state or configuration cannot be read (installed true).
// properties: "ActiveState", "SubState", "UnitFileState", and "Program" = "other" when the
// command line runs another program than ProgramPath.
struct ServiceProps {
  bool installed = false;
  std::map<std::string, std::string> properties;
  std::optional<base::Error> error;
};
ServiceProps Props();
// The state words of a service state and of a start type.
std::pair<std::string, std::string> StateWords(std::uint32_t state);
std::string StartTypeWord(std::uint32_t start_type);
// Switching the start type: always ErrStartAtBootByInstaller here.
base::Result<void> SetStartAtBoot(bool on);

// Stop and delete the connector's and the launcher's services; ErrNotElevated first. A service
// that does not exist (1060) is reported or silent as the commands want; any other failure to
// open it is an error.
base::Result<void> Uninstall(std::ostream& out, const Waits& waits = {});
base::Result<void> UninstallLauncher(std::ostream& out, const Waits& waits = {});

// launcherPresent holds for programDir.
bool LauncherInstalled();
// The launcher service runs, with its process id; false (and 0) on any failure.
struct LauncherState {
  bool running = false;
  std::uint32_t pid = 0;
};
LauncherState LauncherRunning();
// kLauncherProgram and then kHelperProgram exist in folder as regular files (links followed).
bool launcherPresent(const std::string& folder);

// Which of the names exist: "read the service %s: %w" for a failure to open other than 1060,
// "service manager: %w" for the connection.
base::Result<std::set<std::string>> Snapshot(const std::vector<std::string>& names);

// Others cannot change path (owner and access list by winacl's rules); a refusal is marked
// SecurityFailure, an access list that cannot be read is a plain error.
base::Result<void> checkNotWritable(const std::string& path);

// A service's configuration and the step that runs after its creation or update (failure
// actions, then its privileges). "no service %s" for any third name.
struct ServiceSpec {
  ServiceConfig config;
  std::function<base::Result<void>(Service&)> after_create;
};
base::Result<ServiceSpec> spec(std::string_view name);

// Creates or updates the service name to run program with args (register in the system's
// words: the word is taken in C++). On a failure of the after-create step a created service is
// stopped and deleted, an existing one stopped and disabled.
base::Result<Service> registerService(const ServiceManager& manager, std::string_view name,
                                      const std::string& program,
                                      const std::vector<std::string>& args,
                                      const std::function<base::Result<void>(Service&)>& hook,
                                      const ServiceConfig& config, const Waits& waits = {});
// Restart after 5, 10 and 30 s, the count reset after a day, also after a stop with an error.
base::Result<void> restartOnFailure(Service& service);
base::Result<void> requirePrivileges(Service& service, const std::vector<std::string>& names);
base::Result<void> stopAndWait(Service& service, const Waits& waits = {});
base::Result<void> startAndWait(Service& service, const Waits& waits = {});
base::Result<void> disable(Service& service);
// The program of a command line: the text before the first double quote followed by a blank
// (the whole line when there is none), without double quotes at either end.
std::string programOf(std::string_view command_line);

// The manager operations the service switch works through (its Manager), each with its texts.
struct ServiceInfo {
  bool running = false;
  std::string program;
};
class WinMgr {
 public:
  explicit WinMgr(Waits waits = {}) : waits_(waits) {}
  base::Result<void> Disable(std::string_view name) const;
  base::Result<ServiceInfo> Info(std::string_view name) const;
  base::Result<void> Register(std::string_view name, const std::string& program) const;
  base::Result<void> Remove(std::string_view name) const;
  base::Result<void> Start(std::string_view name) const;
  base::Result<void> Stop(std::string_view name) const;

 private:
  Waits waits_;
};

}  // namespace velmora::service
