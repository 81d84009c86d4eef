// The service control manager as its callers meet it: a connection with full access, services
// opened or created on it, their status, configuration, failure actions, required privileges,
// start, stop and deletion. Refusals carry the Windows error code (WinCode).
//
// On Linux the manager is the daemon standin/velmora-svcmgr, reached over the socket file
// kSocketPath (a SOCK_SEQPACKET socket in a root-owned folder, so nobody else can take the
// name). It keeps one record per service under kRecordsDir, apart from the state folder, which
// uninstall deletes. A caller whose kernel identity is not root is refused with code 5.
//
// A test points the client at a daemon of its own by starting that daemon in a private mount
// namespace (tmpfs over kRunDir and the platform root) shared with the test process: the
// client always dials the fixed path, so no program takes a switch for it.
// standin/velmora-svcmgr/sandbox.h does this.
//
// Operations block the calling thread (one request and one answer over a local socket, except
// Start, which waits for the service's process to report, as Windows does); keep them off io
// threads. A Service shares its ServiceManager's connection and may outlive the ServiceManager
// object; neither is safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::service {

inline constexpr std::string_view kRunDir = "/run/velmora-platform/svcmgr";
inline constexpr std::string_view kSocketPath = "/run/velmora-platform/svcmgr/manager.sock";
inline constexpr std::string_view kPlatformRoot = "/var/lib/velmora-platform";
inline constexpr std::string_view kRecordsDir = "/var/lib/velmora-platform/services";

// The Windows codes the manager answers with.
inline constexpr std::uint32_t kErrorFileNotFound = 2;  // the program to start is missing
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr std::uint32_t kErrorServiceRequestTimeout = 1053;  // no status in the start time
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kErrorServiceDisabled = 1058;
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr std::uint32_t kErrorServiceNotActive = 1062;
inline constexpr std::uint32_t kErrorProcessAborted = 1067;
inline constexpr std::uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kErrorServiceExists = 1073;

// The payload of a refusal: the Windows code.
struct WinError {
  std::uint32_t code = 0;
};
// An error with the system's text for code and the code as its payload.
base::Error WinErrorOf(std::uint32_t code);
// The Windows code err carries (looking through wrapping), or 0.
std::uint32_t WinCode(const base::Error& err);

// Service states and start types, as Windows numbers them; a status may hold any value.
inline constexpr std::uint32_t kStateStopped = 1;
inline constexpr std::uint32_t kStateStartPending = 2;
inline constexpr std::uint32_t kStateStopPending = 3;
inline constexpr std::uint32_t kStateRunning = 4;
inline constexpr std::uint32_t kStateContinuePending = 5;
inline constexpr std::uint32_t kStatePausePending = 6;
inline constexpr std::uint32_t kStatePaused = 7;

inline constexpr std::uint32_t kStartAutomatic = 2;
inline constexpr std::uint32_t kStartDemand = 3;
inline constexpr std::uint32_t kStartDisabled = 4;

inline constexpr std::uint32_t kAcceptStop = 1;
inline constexpr std::uint32_t kAcceptShutdown = 4;

inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;

struct ServiceStatus {
  std::uint32_t state = kStateStopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t wait_hint_ms = 0;
  std::uint32_t process_id = 0;  // while the process lives; as /proc numbers it
  bool delete_pending = false;
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

struct ServiceConfig {
  std::uint32_t service_type = 0x10;  // own process
  std::uint32_t start_type = kStartAutomatic;
  std::uint32_t error_control = 1;  // normal
  std::string command_line;         // the program and its arguments, quoted as Windows quotes
  std::string account = "LocalSystem";
  std::string display_name;
  std::string description;
  std::uint32_t sid_type = 1;  // unrestricted
  bool delayed_auto_start = false;
  friend bool operator==(const ServiceConfig&, const ServiceConfig&) = default;
};

// Restarts after failures: the n-th failure since the count was last reset waits the n-th delay
// (the last one for every later failure) and starts the service again.
struct FailureActions {
  std::vector<std::chrono::milliseconds> restart_delays;
  std::chrono::seconds reset_period{0};  // no failure for this long resets the count
  bool on_non_crash_failures = false;    // a stop with a non-zero exit code is a failure too
  friend bool operator==(const FailureActions&, const FailureActions&) = default;
};

class ServiceManager;

// One service of a manager connection.
class Service {
 public:
  const std::string& Name() const { return name_; }

  base::Result<ServiceStatus> Query() const;
  base::Result<ServiceConfig> Config() const;
  base::Result<FailureActions> QueryFailureActions() const;
  base::Result<std::vector<std::string>> RequiredPrivileges() const;

  // Replaces the whole configuration; 1072 when the service is marked for deletion.
  base::Result<void> ChangeConfig(const ServiceConfig& config);
  base::Result<void> SetFailureActions(const FailureActions& actions);
  // Privilege names as Windows names them ("SeTcbPrivilege"); the started process's
  // capabilities are made from them.
  base::Result<void> SetRequiredPrivileges(const std::vector<std::string>& names);

  // Starts the program of the command line and waits until its process has reported its first
  // status: 1056 when it is not stopped, 1058 disabled, 1072 marked for deletion, 2 program
  // missing, 1067 the process ended first, 1053 it reported nothing within the start time (the
  // process is ended).
  base::Result<void> Start();
  // Sends a control; gives the status the service had when it took it. Stop: 1062 when it is
  // stopped, 1061 while it is in a pending state or has not answered the last control with a
  // status yet, 1052 when it does not accept stop.
  base::Result<ServiceStatus> Control(std::uint32_t control);
  // Marks the service for deletion; its record goes once it has stopped. 1072 when marked.
  base::Result<void> Delete();

 private:
  friend class ServiceManager;
  struct Connection;
  Service(std::shared_ptr<Connection> connection, std::string name)
      : connection_(std::move(connection)), name_(std::move(name)) {}
  std::shared_ptr<Connection> connection_;
  std::string name_;
};

class ServiceManager {
 public:
  // The local manager with full access; 5 for a caller without administrator rights, a plain
  // error when the manager does not run.
  static base::Result<ServiceManager> Connect();

  // 1060 when no service has the name.
  base::Result<Service> Open(std::string_view name) const;
  // 1073 when the name is taken, 1072 when a service of the name is marked for deletion, 87
  // for a name or text the manager cannot keep.
  base::Result<Service> Create(std::string_view name, const ServiceConfig& config) const;
  // The names of every service, sorted.
  base::Result<std::vector<std::string>> List() const;

 private:
  explicit ServiceManager(std::shared_ptr<Service::Connection> connection)
      : connection_(std::move(connection)) {}
  std::shared_ptr<Service::Connection> connection_;
};

}  // namespace velmora::service
