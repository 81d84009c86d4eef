// What runs on this computer: the connector's service, the screen server at the screen target
// and its exposure, the system's own capture and the screen server's service and settings.
#include <fmt/format.h>

#include <algorithm>

#include "cmd/velmora-connect/diagnose.h"
#include "internal/enrol/text.h"
#include "internal/screen/screen.h"
#include "internal/store/secrets.h"

namespace velmora::connect {

using base::Context;
using base::Task;

namespace {

constexpr std::string_view kStartService =
    "Start it: sc.exe start velmora-connect (as administrator); if it stops again, read the end "
    "of the service log named above (service.log next to it).";
constexpr std::string_view kVncInstall =
    "Run the velmora installer again: it installs and starts the screen server (TightVNC).";

// A property as a detail shows it.
std::string Shown(const std::map<std::string, std::string>& properties, const std::string& key) {
  const auto found = properties.find(key);
  if (found == properties.end() || found->second.empty()) return "unknown";
  return enrol::Printable(found->second);
}

}  // namespace

bool diagnoseService(diagReport& report, const app& a) {
  const service::ServiceProps props = a.unitProps ? a.unitProps() : service::Props();
  if (props.error) {
    report.fail("service-enabled", "the service manager could not be asked",
                std::string(kStartService));
    report.skip("service-active", "the service manager could not be asked");
    return false;
  }
  if (!props.installed) {
    report.fail("service-enabled", "the service is not installed",
                "Install the connector: run the velmora installer again.");
    report.skip("service-active", "not installed");
    return false;
  }
  const auto& p = props.properties;
  if (p.contains("UnitFileState") && p.at("UnitFileState") == "enabled") {
    report.ok("service-enabled", "starts at boot");
  } else {
    report.fail("service-enabled", "does not start at boot (" + Shown(p, "UnitFileState") + ")",
                "Run the velmora installer again (it sets the service to start at boot).");
  }
  if (p.contains("ActiveState") && p.at("ActiveState") == "active") {
    report.ok("service-active", "running");
    return true;
  }
  report.fail("service-active", "not running (" + Shown(p, "ActiveState") + ")",
              std::string(kStartService));
  return false;
}

Task<void> diagnoseScreen(const Context& ctx, diagReport& report, std::string target,
                          const app& a) {
  screen::ProbeFunc probe = a.probeScreen;
  if (!probe)
    probe = [](const Context& c, std::string t) { return screen::Probe(c, std::move(t)); };
  auto checking = screen::Check(ctx, a.proc, target, probe);
  const screen::Report found = co_await std::move(checking);

  if (!found.Probed) {
    report.skip("screen", "an x11vnc without -forever would stop after it");
  } else if (found.Answer == screen::Kind::Vnc) {
    report.ok("screen", "a VNC server answers on " + target);
  } else if (found.Answer == screen::Kind::Unknown) {
    report.fail("screen", "something answers on " + target + " but it is not a VNC server",
                "Something answers on the screen port but it is not a VNC server: stop it, or "
                "start your VNC server on that port.");
  } else {
    report.fail("screen", "nothing answers on " + target, std::string(screen::kNothingAnswersNext));
  }

  if (found.X11vncFound.empty()) {
    report.ok("x11vnc-forever", "x11vnc is not running; nothing to check");
  } else if (!found.NoForever()) {
    report.ok("x11vnc-forever", "x11vnc runs with -forever");
  } else {
    report.fail("x11vnc-forever", "x11vnc runs without -forever",
                "x11vnc runs without -forever, so it stops after the first session: restart it "
                "with -forever (the full line is in the README).");
  }

  if (found.PortsErr) {
    report.fail("exposure", "the listening ports could not be read",
                std::string(screen::kPortsUnreadableNext));
  } else if (!found.OnNetwork.empty()) {
    std::string listeners;
    for (const screen::Listener& listener : found.OnNetwork) {
      listeners += (listeners.empty() ? "" : ", ") + screen::String(listener);
    }
    report.fail("exposure", "the screen port is open to the network on " + listeners,
                "Your screen server can be reached from the network: restart it so it listens on "
                "127.0.0.1 only (x11vnc: add -localhost).");
  } else {
    report.ok("exposure", "the screen port listens on this computer only");
  }
}

void ownScreenCheck(diagReport& report, bool launcherInstalled, bool launcherRunning) {
  if (!launcherInstalled) {
    report.skip("own-screen",
                "the screen helper and the screen launcher are not in this package (the screen "
                "server is used)");
  } else if (!launcherRunning) {
    report.fail("own-screen", "the screen launcher is installed but does not run",
                "start it: sc.exe start velmora-screen-launcher (as administrator), or run the "
                "installer again");
  } else {
    report.ok("own-screen",
              "capture offered: the screen helper and the screen launcher are installed and the "
              "launcher runs");
  }
}

void diagnosePlatform(diagReport& report, bool folderPassed, const app& a, const diagSystem& sys) {
  const bool running = sys.launcherRunning().running;
  ownScreenCheck(report, sys.launcherInstalled(), running);

  const tightvnc::ServiceState vnc = sys.vncService();
  if (!vnc.exists) {
    report.fail("vnc-service",
                vnc.error ? "the service manager could not be asked"
                          : "the screen server (TightVNC) is not installed",
                std::string(kVncInstall));
  } else if (!vnc.running) {
    report.fail("vnc-service", "the screen server (TightVNC) is not running",
                std::string(kVncInstall));
  } else if (vnc.automatic) {
    report.ok("vnc-service", "TightVNC runs and starts at boot");
  } else {
    report.fail("vnc-service", "the screen server (TightVNC) does not start at boot",
                std::string(kVncInstall));
  }

  if (!folderPassed) {
    report.skip("vnc-config", "the config directory failed");
    return;
  }
  const auto password = store::LoadScreenPassword(a.layout);
  if (!password) {
    report.skip("vnc-config", "no screen password on this computer");
    return;
  }
  const std::vector<std::string> problems = sys.vncCheckKey(password->View());
  if (problems.empty()) {
    report.ok("vnc-config",
              "127.0.0.1 only, passwords set, settings readable by SYSTEM and Administrators only");
    return;
  }
  std::string joined;
  for (const std::string& problem : problems) joined += (joined.empty() ? "" : "; ") + problem;
  report.fail("vnc-config", std::move(joined),
              "Run the velmora installer again: it writes the screen server's settings and "
              "protects them.");
}

}  // namespace velmora::connect
