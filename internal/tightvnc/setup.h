// Setting up the VNC screen server on this computer: installing and removing its package,
// writing and checking its settings key, telling whether the server present is the connector's,
// and its service.
//
// On Linux the server's Windows pieces are the platform's stand-ins: the registry of
// internal/winreg, the installer program at kInstallerPath (standin/velmora-msiexec), whose
// installed products are recorded in the registry under kProductsKey, and the service manager
// of internal/service, where the installer registers the server's service.
//
// Every operation blocks its caller (Restart up to 30 s, the installer until it ends); none
// takes a lock: the callers are an administrator's commands, and an install holds the update
// lock while it runs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/layout.h"
#include "internal/tightvnc/settings.h"
#include "internal/winreg/registry.h"

namespace velmora::tightvnc {

// The installer in the system folder.
inline constexpr std::string_view kInstallerPath = "/var/lib/velmora-platform/system/msiexec";
// The installer's record of each installed product: a sub-key named by the product code holding
// the string value kUpgradeCodeName.
inline constexpr std::string_view kProductsKey = "SOFTWARE\\Classes\\Installer\\Products";
inline constexpr std::string_view kUpgradeCodeName = "UpgradeCode";
// The installer's exit codes that are success besides 0: a restart was started, one is needed.
inline constexpr int kRebootStarted = 1641;
inline constexpr int kRebootRequired = 3010;
// Where the installer writes its exit code, which a Linux exit status cannot hold: the variable
// names the descriptor.
inline constexpr std::string_view kExitCodeFdVariable = "VELMORA_EXIT_CODE_FD";
inline constexpr int kExitCodeFd = 3;

// The computer the operations act on: its registry and its installer. Tests may point the
// registry at a folder of their own; the programs use the defaults.
struct Platform {
  winreg::Registry registry = winreg::Registry::Machine();
  std::string installer = std::string(kInstallerPath);
  // The waits of Restart's stop.
  std::chrono::milliseconds stop_timeout{30000};
  std::chrono::milliseconds stop_poll{300};
};

// Writes the settings for the two passwords. The key is updated in place, never deleted and
// written again: a failure half-way leaves the marker and the recorded product code standing.
// Values the connector does not set (PasswordViewOnly among them) are deleted after the
// connector's are written.
base::Result<void> Apply(std::string_view screen, std::string_view control,
                         const Platform& platform = {});

// The problems of the settings key's protection and of its values, one sentence each.
std::vector<std::string> CheckKey(std::string_view screen, const Platform& platform = {});

// What of the server is on this computer. The service counts when the manager can be reached and
// opens it; the key when it can be opened for reading; the package when ProductCode gives a code.
// The connector's: ProductCode succeeded, the marker is exactly "managed", and with a package
// installed the recorded product code, when one is recorded, equals the package's, ignoring
// letter case.
struct Inspection {
  bool service_exists = false;
  bool key_exists = false;
  bool connectors = false;  // the server present is the one the connector installed
  bool package_installed = false;
  bool operator==(const Inspection&) const = default;
};
Inspection Inspect(const Platform& platform = {});

// Records the installed package's product code in the settings as the connector's.
base::Result<void> RecordProduct(const Platform& platform = {});

// The server's service: whether it exists, runs and starts automatically. The manager cannot be
// reached: nothing, with its error; no such service: nothing, no error; its status cannot be
// read: exists, with the error; its configuration cannot be read: exists and running as read,
// with the error.
struct ServiceState {
  bool exists = false;
  bool running = false;
  bool automatic = false;
  std::optional<base::Error> error;
};
ServiceState ServiceRunning();
// Stops the service (waiting up to 30 s) and starts it again; no service is no error.
base::Result<void> Restart(const Platform& platform = {});

// Runs the installer on the package (a relative path is taken from the current folder).
base::Result<void> InstallMSI(std::string_view package, const Platform& platform = {});
// Runs the installer's removal of the installed package; nothing when none is installed.
base::Result<void> UninstallMSI(const Platform& platform = {});
// The product code of the first installed product of the server's upgrade code; empty when
// none is installed.
base::Result<std::string> ProductCode(const Platform& platform = {});
// Deletes the settings, and their parent key when it is left empty, only when the server is
// the connector's.
base::Result<void> Remove(const Platform& platform = {});

// Makes or keeps the screen password, applies it with a new control password, and restarts the
// service when the password is new or force_restart asks for it. The record's
// makeScreenPassword hook.
base::Result<void> ensureScreen(const store::Layout& layout, bool force_restart,
                                const Platform& platform = {});

// The short text of a registry failure: "access denied (run as administrator)", "not found",
// or the error's own text.
std::string shortErr(const base::Error& err);

}  // namespace velmora::tightvnc
