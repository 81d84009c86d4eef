// diagnose [--json]: every check of what the link of this computer depends on, in a fixed order,
// each passed, failed (with its next step) or not run; the exit code says whether all passed.
// It changes nothing on the computer or on the server.
//
// The checks run one after the other; the ones that read files or ask the service manager run
// on a thread of their own, so the io thread only waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velmora-connect/app.h"
#include "cmd/velmora-connect/dispatch.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/service/control.h"
#include "internal/tightvnc/setup.h"

namespace velmora::connect {

struct diagCheck {
  std::string Name;
  std::string Status;  // "ok", "fail" or "skip"
  std::string Detail;  // one line; may be empty
  std::string Next;    // every failed check has one, the others none
};

struct diagReport {
  std::string Version;
  int Protocol = kProtocol;
  std::string OS = "windows/amd64";
  std::string DeviceID;  // from config.json, when it names one
  std::string Server;    // the server in use, from the state summary
  std::string Proxy;     // the proxy to the server as ShowProxy shows it
  std::string Log;       // session.log in the logs folder
  bool OK = false;
  std::vector<diagCheck> Checks;

  void ok(std::string name, std::string detail);
  // The detail is "not checked: " and the reason.
  void skip(std::string name, std::string_view reason);
  void fail(std::string name, std::string detail, std::string next);
  // The check of that name passed.
  bool Passed(std::string_view name) const;
  // Every check has the status "ok".
  bool AllPassed() const;
};

// What diagnose asks of this computer besides the record's hooks; tests replace them.
struct diagSystem {
  std::function<bool()> launcherInstalled;
  std::function<service::LauncherState()> launcherRunning;
  std::function<tightvnc::ServiceState()> vncService;
  // The problems of the screen server's settings for the screen password.
  std::function<std::vector<std::string>(std::string_view screen)> vncCheckKey;
};
// The real ones.
diagSystem systemFacts();

// 0 when every check passed, 1 otherwise (also when the JSON form cannot be written), 2 usage.
base::Task<int> diagnose(Args args, app a, base::Context ctx);

// Whether the arguments ask for JSON; none for a usage error (the parser's own message on err;
// nothing for an argument left over).
std::optional<bool> diagnoseArgs(const Args& args, std::ostream& err);

base::Task<diagReport> runDiagnose(const base::Context& ctx, const app& a, diagSystem sys);

void printDiagnose(std::ostream& out, const diagReport& report);
void printCheck(std::ostream& out, const diagCheck& check);
// The indented JSON form and its newline.
base::Result<void> writeDiagnoseJSON(std::ostream& out, const diagReport& report);

// The network and server checks: "dns", "tcp", "tls", "server", "clock", in that order.
base::Task<void> diagnoseServer(const base::Context& ctx, diagReport& report, std::string server,
                                const app& a);
// One sentence for a failed answer of the link API.
std::string serverFailure(const base::Error& err);
// 45s, 2m0s, 1h2m5s.
std::string formatDuration(std::chrono::seconds duration);

// "service-enabled" and "service-active"; whether the connector's service runs. Blocks.
bool diagnoseService(diagReport& report, const app& a);
// "screen", "x11vnc-forever" and "exposure" for the screen target.
base::Task<void> diagnoseScreen(const base::Context& ctx, diagReport& report, std::string target,
                                const app& a);
// "own-screen", "vnc-service" and "vnc-config". Blocks.
void diagnosePlatform(diagReport& report, bool folderPassed, const app& a, const diagSystem& sys);
void ownScreenCheck(diagReport& report, bool launcherInstalled, bool launcherRunning);

}  // namespace velmora::connect
