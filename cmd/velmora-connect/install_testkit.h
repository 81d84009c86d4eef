// For the tests of install and uninstall in private namespaces (svcmgr's Sandbox): the package
// step, the screen server's package, the programs run to their end, the services as they stand,
// and the console's display.
//
// The test binary defines PACKAGE_SCRIPT, BUILD_DIR, MSIEXEC_PROGRAM and VNCSERVER_PROGRAM and
// passes them in Programs.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::connect::testing {

inline const std::string kRoot = "/opt/velmora-connect";
inline const std::string kState = "/var/lib/velmora-connect";
inline const std::string kJournal = kRoot + "/update-journal.json";
inline constexpr std::string_view kProduct = "{6C1D2A40-0B7E-4C55-9D3F-8E2A1B0C9D7E}";
// Nothing answers there: a started connector stays offline, and no name is looked up.
inline constexpr std::string_view kServer = "https://127.0.0.1:1";

struct Programs {
  std::string package_script;  // scripts/package
  std::string build_dir;
  std::string msiexec;
  std::string vncserver;
};

std::string ReadFile(const std::string& path);
std::string Version(std::string_view name);
std::string Program(std::string_view version, std::string_view program);

struct Ran {
  int code = -1;
  std::string out;
  std::string err;
};
// Runs a program to its end with its two outputs caught; traced: under ptrace, without the leak
// check, which cannot run there.
Ran RunProgram(const std::vector<std::string>& args, bool traced = false);
std::string Show(const Ran& ran);

struct ServiceState {
  bool running = false;
  std::string program;
  bool disabled = false;
  friend bool operator==(const ServiceState&, const ServiceState&) = default;
};
// The connector's, the launcher's and the screen server's services that exist.
using Services = std::map<std::string, ServiceState>;
Services ServicesNow();
std::string Show(const Services& services);

// Every process of the namespace with its command line, one a line: what a failure left running.
std::string Processes();

// The package step: versions/<version> in the install folder; "" or what went wrong.
std::string Package(const Programs& programs, std::string_view version, bool screen = true);
// The screen server's package description for the installer, with extra lines.
std::string ServerPackage(const Programs& programs, std::string_view extra = "");
// The installer in the system folder.
base::Result<void> PlaceInstaller(const Programs& programs);

// /var/lib as an overlay whose changes live in the sandbox's scratch folder (until
// PrivateVarLibEnd), so that uninstall can remove the state folder itself (a mount point cannot be
// removed) while the system's own /var/lib stays untouched and visible; the state folder starts
// absent and the platform root empty. ErrNoOverlay where the system cannot make one.
inline const base::Error ErrNoOverlay("needs an overlay over /var/lib");
base::Result<void> PrivateVarLib();
void PrivateVarLibEnd();

// A /tmp of the test's own (until PrivateTmpEnd): X servers keep their locks and sockets there,
// and one in a pid namespace takes the lock of another namespace's server for a dead one's.
base::Result<void> PrivateTmp();
void PrivateTmpEnd();

// Xvfb on a display of its own as the console of logind's active session; its pid.
base::Result<pid_t> StartConsole();

}  // namespace velmora::connect::testing
