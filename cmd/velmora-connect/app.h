// The command context of velmora-connect: built once by defaultApp and handed by value to every
// command and to the run loop. A command that changes a field changes only its copy.
//
// The writers and the reader are not owned: they are the process's standard streams (or a
// test's), which outlive every command.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/dialer.h"
#include "internal/store/layout.h"

namespace velmora::service {
struct ServiceProps;
}  // namespace velmora::service
namespace velmora::screen {
enum class Kind;
}  // namespace velmora::screen

namespace velmora::connect {

class switchRuntime;

// The link protocol number.
inline constexpr int kProtocol = 1;

struct app {
  std::ostream* out = nullptr;     // results
  std::ostream* errOut = nullptr;  // failures and the usage text
  store::Layout layout;
  bool isRoot = false;  // the process runs with administrator rights
  std::string def;      // the build's default server
  // Stop the connector service before a change, print the service lines of status, start it
  // after a change.
  std::function<base::Result<void>()> stopService;
  std::function<base::Result<void>(std::ostream& out)> serviceStatus;
  std::function<base::Result<void>()> startService;
  std::istream* in = nullptr;  // where questions are answered and --hold waits
  std::string version;         // the release version
  // Make and apply the screen password.
  std::function<base::Result<void>()> makeScreenPassword;
  // The console hooks of the commands that ask questions.
  std::function<bool()> stdinIsTerminal;
  std::function<bool()> hasControllingTerminal;
  // Echo off while a secret is typed; the result puts it back.
  std::function<base::Result<std::function<base::Result<void>()>>()> echoOff;
  std::function<base::Result<void>()> flushInput;
  std::function<std::string()> hostname;  // empty when it cannot be read
  std::function<std::string()> osName;
  net::Resolver lookupHost;
  // The connector service's state word ("running", "start-pending", "stopped", ...) for join to
  // see that a started service runs; empty when it cannot be read.
  std::function<std::string()> serviceState;
  // The link API client of join: TLS (none: the system's trust), the request time-out (0: the
  // client's own), the poll interval and the grace after the code's expiry (0: 3 s and 30 s).
  std::optional<net::TlsSettings> tls;
  std::chrono::steady_clock::duration requestTimeout{0};
  std::chrono::steady_clock::duration pollEvery{0};
  std::chrono::steady_clock::duration expiryGrace{0};
  // The time of the commands that wait; the system's when none.
  std::shared_ptr<base::Clock> clock;
  // The pause and off runtime of a running loop; set by the run loop.
  std::shared_ptr<switchRuntime> sw;

  // Replacements of the service manager's start type and of its switch; absent here.
  std::function<service::ServiceProps()> unitProps;
  std::function<base::Result<void>(bool on)> setStartAtBoot;
  // The folder of running processes laid out as /proc, where diagnose and check-screen look for
  // x11vnc; empty means none (this system's own has no x11vnc to find). The screen probe; none
  // means screen::Probe.
  std::string proc;
  std::function<base::Task<screen::Kind>(const base::Context& ctx, std::string target)>
      probeScreen;
  // Replacements of the network check's internet test and local addresses; absent here.
  std::function<base::Task<bool>(const base::Context& ctx)> internetOK;
  std::function<std::vector<std::string>()> addresses;
  // What the network checks dial outside this computer, as address:port (never names):
  // defaultApp sets the public resolvers and the documentation addresses; a test points them
  // into a namespace of its own. Empty lists dial nothing.
  std::vector<std::string> internetTargets;  // TCP, all at once
  std::vector<std::string> routeProbes;      // UDP "connected", nothing sent
  // The bounds of the network checks.
  struct {
    std::chrono::milliseconds internet{4000};
    std::chrono::milliseconds dns{5000};
    std::chrono::milliseconds reach{10000};
    std::chrono::milliseconds proxy{5000};
    std::chrono::milliseconds unlink{20000};
  } limits;
};

// The record with this system's values, writing to the two writers.
app defaultApp(std::ostream& out, std::ostream& errOut);

// The wording of all systems adapted to this one, in one left-to-right pass.
std::string osText(std::string_view text);

// The usage text in the wording of all systems (osText adapts it).
std::string_view usageText();

// Waits for Enter (or the end of input) after saying so.
void holdWindow(const app& a);

// The start check: the problem the state summary names, none for a healthy folder or one that
// is not set up yet.
base::Result<void> runCheck(const app& a);

// The text in double quotes, with backslash escapes for quotes, backslashes and control
// characters.
std::string quoteText(std::string_view text);

// "velmora-connect 1.75.0 (windows/amd64), protocol 1".
std::string versionLine(std::string_view version);

}  // namespace velmora::connect
