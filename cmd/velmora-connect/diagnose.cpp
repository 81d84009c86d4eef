#include "cmd/velmora-connect/diagnose.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>

#include "cmd/velmora-connect/json_output.h"
#include "cmd/velmora-connect/options.h"
#include "cmd/velmora-connect/reach.h"
#include "internal/sessionlog/file.h"
#include "internal/store/causes.h"
#include "internal/store/config.h"
#include "internal/store/errors.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"
#include "internal/store/summary.h"

namespace velmora::connect {

using base::Context;
using base::Task;

namespace {

constexpr std::string_view kDefaultTarget = "127.0.0.1:5900";
constexpr std::string_view kLinkHere =
    "Get a code in the panel (Add my computer), then use the Start menu entry \"velmora: link "
    "this computer\".";
constexpr std::string_view kRemovedInPanel =
    "This computer was removed in the panel: get a new code there, then use the Start menu entry "
    "\"velmora: link this computer\".";
constexpr std::string_view kFollowFix =
    "Follow the fix in the detail above, or uninstall the connector (Settings, Apps) and install "
    "it again.";
constexpr std::string_view kNewScreenPassword =
    "Run the velmora installer again: it makes a new screen password and sets it in the screen "
    "server.";
constexpr std::string_view kRetries =
    "Fix the failed checks above; the connector retries by itself within a minute "
    "(velmora-connect status shows it).";
constexpr std::string_view kFolderFailed = "the config directory failed";

// What the state folder holds, read once, off the io thread.
struct Folder {
  store::State summary;
  bool exists = true;
  std::optional<base::Error> checkErr;
  base::Result<std::optional<store::Config>> config = std::optional<store::Config>();
  std::optional<store::RunState> run;  // none also when damaged or refused
  std::optional<base::Error> keyErr;   // ErrNoKey when there is none
  std::optional<base::Error> passwordErr;
};

Folder ReadFolder(const app& a) {
  Folder f;
  f.summary = store::Inspect(a.layout, a.def);
  f.exists = !f.summary.NotSetUp;
  if (!f.exists) return f;
  if (auto checked = a.layout.Check(); !checked) {
    f.checkErr = checked.error();
    return f;
  }
  f.config = store::LoadConfig(a.layout);
  if (auto run = store::LoadRunState(a.layout); run && *run) f.run = **run;
  // The seed and the password are wiped as their Secrets go, at once.
  if (auto key = store::LoadKey(a.layout); !key) f.keyErr = key.error();
  if (auto password = store::LoadScreenPassword(a.layout); !password) {
    f.passwordErr = password.error();
  }
  return f;
}

std::string Since(std::int64_t unix_seconds) {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::sys_seconds(std::chrono::seconds(unix_seconds)));
}

// The link as the running service recorded it.
void Control(diagReport& report, const app& a, const Folder& folder, bool running) {
  if (report.DeviceID.empty()) {
    report.skip("control", "this computer is not linked");
    return;
  }
  const std::optional<store::RunState>& run = folder.run;
  if (run && run->Link == store::kLinkRevoked) {
    report.fail("control", store::CauseSentence("revoked"), std::string(kRemovedInPanel));
  } else if (!running) {
    report.fail("control", "the service is not running",
                "Start the service (see the service check); the link comes up within a minute.");
  } else if (!run || run->DeviceID != report.DeviceID) {
    report.fail("control", "the service has not recorded a link yet", std::string(kRetries));
  } else if (run->Link == store::kLinkConnected) {
    report.ok("control", "connected since " + Since(run->Since));
  } else if (run->Link == store::kLinkTurnedOff) {
    // No command turns the link on here: the setting in config.json is the one way back.
    report.fail("control", "turned off on this device: the connection is closed on purpose",
                fmt::format("Turn it on: set \"off\" to false in {} (as administrator)",
                            a.layout.Path(store::kConfigFile.name)));
  } else if (run->Link == store::kLinkUpdateNeeded) {
    report.fail("control", store::CauseSentence("update_needed"),
                "Install the newest connector from the panel.");
  } else if (run->LastError == "unauthorized") {
    report.fail("control", store::CauseSentence("unauthorized"),
                "The server does not accept this computer's key: remove the computer in the panel "
                "and link it again with a new code.");
  } else {
    std::string detail = run->Link;
    if (!run->LastError.empty()) detail += ": " + store::CauseSentence(run->LastError);
    report.fail("control", std::move(detail), std::string(kRetries));
  }
}

std::string_view Label(std::string_view status) {
  if (status == "ok") return "OK";
  if (status == "fail") return "FAIL";
  return "SKIP";
}

}  // namespace

void diagReport::ok(std::string name, std::string detail) {
  Checks.push_back({std::move(name), "ok", std::move(detail), ""});
}

void diagReport::skip(std::string name, std::string_view reason) {
  Checks.push_back({std::move(name), "skip", "not checked: " + std::string(reason), ""});
}

void diagReport::fail(std::string name, std::string detail, std::string next) {
  Checks.push_back({std::move(name), "fail", std::move(detail), std::move(next)});
}

bool diagReport::Passed(std::string_view name) const {
  return std::ranges::any_of(
      Checks, [name](const diagCheck& c) { return c.Name == name && c.Status == "ok"; });
}

bool diagReport::AllPassed() const {
  return std::ranges::all_of(Checks, [](const diagCheck& c) { return c.Status == "ok"; });
}

diagSystem systemFacts() {
  return {
      .launcherInstalled = [] { return service::LauncherInstalled(); },
      .launcherRunning = [] { return service::LauncherRunning(); },
      .vncService = [] { return tightvnc::ServiceRunning(); },
      .vncCheckKey = [](std::string_view screen) { return tightvnc::CheckKey(screen); },
  };
}

Task<diagReport> runDiagnose(const Context& ctx, const app& a, diagSystem sys) {
  diagReport report;
  report.Version = a.version;
  report.Log = sessionlog::LogsDir(a.layout.Dir) + "/session.log";
  if (!a.isRoot) {
    report.fail("rights", "the key and the config can be read only with administrator rights",
                "Open a terminal as administrator (right-click Terminal, Run as administrator) and "
                "run: velmora-connect diagnose");
    co_return report;
  }

  auto reading = offThread<Folder>([&a] { return ReadFolder(a); });
  const Folder folder = co_await std::move(reading);
  report.Server = folder.summary.Server;

  std::string target(kDefaultTarget);
  bool configReadable = false;
  bool paused = false;
  if (!folder.exists) {
    report.fail("config", a.layout.Dir + " does not exist",
                "Install the connector: run the velmora installer again.");
  } else if (folder.checkErr) {
    report.fail("config", folder.checkErr->Message(), std::string(kFollowFix));
  } else if (!folder.config) {
    report.fail("config", folder.config.error().Message(),
                "Uninstall the connector (Settings, Apps), install it again, then link it with a "
                "new code.");
  } else if (!*folder.config) {
    report.fail("config", "no config.json: this computer was never linked", std::string(kLinkHere));
  } else {
    const store::Config& config = **folder.config;
    target = config.Target;
    configReadable = true;
    paused = config.Paused;
    if (config.DeviceID.empty()) {
      report.fail("config", "readable, but no device id: this computer is not linked",
                  std::string(kLinkHere));
    } else {
      report.DeviceID = config.DeviceID;
      report.ok("config", "readable and valid; target " + config.Target);
    }
  }
  const bool folderPassed = folder.exists && !folder.checkErr;
  const bool revoked = folder.run && folder.run->Link == store::kLinkRevoked;

  if (!folderPassed) {
    report.skip("key", kFolderFailed);
  } else if (folder.keyErr && base::Is(*folder.keyErr, store::ErrNoKey)) {
    if (revoked) {
      report.fail("key", "none: the server removed this computer and its key was deleted",
                  std::string(kRemovedInPanel));
    } else {
      report.fail("key", "none", std::string(kLinkHere));
    }
  } else if (folder.keyErr) {
    report.fail("key", folder.keyErr->Message(), std::string(kFollowFix));
  } else {
    report.ok("key", fmt::format("present, fingerprint {}, {}", folder.summary.KeyFingerprint,
                                 "readable by SYSTEM and Administrators only"));
  }

  if (!folderPassed) {
    report.skip("screen-password", kFolderFailed);
  } else if (folder.passwordErr && base::Is(*folder.passwordErr, store::ErrNoScreenPassword)) {
    report.fail("screen-password", "none", std::string(kNewScreenPassword));
  } else if (folder.passwordErr) {
    report.fail("screen-password", folder.passwordErr->Message(), std::string(kNewScreenPassword));
  } else {
    report.ok("screen-password", "present (not shown)");
  }

  auto network = diagnoseServer(ctx, report, folder.summary.Server, a);
  co_await std::move(network);

  auto asking = offThread<bool>([&report, &a] { return diagnoseService(report, a); });
  const bool running = co_await std::move(asking);
  Control(report, a, folder, running);

  auto probing = diagnoseScreen(ctx, report, target, a);
  co_await std::move(probing);
  auto platform = offThread<bool>([&report, folderPassed, &a, &sys] {
    diagnosePlatform(report, folderPassed, a, sys);
    return true;
  });
  co_await std::move(platform);

  if (!configReadable) {
    report.skip("paused", "no readable config");
  } else if (paused) {
    report.fail("paused", "paused on this computer: the screen cannot be opened from the panel",
                "Use the Start menu entry \"velmora: resume\", or: velmora-connect resume (as "
                "administrator).");
  } else {
    report.ok("paused", "not paused");
  }
  report.OK = report.AllPassed();
  co_return report;
}

void printCheck(std::ostream& out, const diagCheck& check) {
  out << fmt::format("{:<5} {:<16} {}\n", Label(check.Status), check.Name, check.Detail);
  if (check.Status == "fail") out << "      next: " << check.Next << "\n";
}

void printDiagnose(std::ostream& out, const diagReport& report) {
  out << fmt::format("velmora-connect {} ({}), protocol {}\n", report.Version, report.OS,
                     report.Protocol);
  if (report.DeviceID.empty()) {
    out << "device:  none (not linked)\n";
  } else {
    out << "device:  " << report.DeviceID << " (give this id and the time to support)\n";
  }
  if (!report.Server.empty()) out << "server:  " << report.Server << "\n";
  out << "log:     " << report.Log << "\n\n";
  for (const diagCheck& check : report.Checks) printCheck(out, check);
  out << "\n";
  const auto failed =
      std::ranges::count_if(report.Checks, [](const diagCheck& c) { return c.Status == "fail"; });
  if (report.OK) {
    out << "Result: every check passed.\n";
  } else if (failed > 0) {
    out << fmt::format(
        "Result: {} check(s) failed. Fix the first FAIL first: later ones often follow from it.\n",
        failed);
  } else {
    out << "Result: some checks could not run (see SKIP).\n";
  }
}

base::Result<void> writeDiagnoseJSON(std::ostream& out, const diagReport& report) {
  json::Writer w = jsonWriter(true);
  w.BeginObject()
      .Key("version")
      .String(report.Version)
      .Key("protocol")
      .Int(report.Protocol)
      .Key("os")
      .String(report.OS);
  if (!report.DeviceID.empty()) w.Key("device_id").String(report.DeviceID);
  if (!report.Server.empty()) w.Key("server").String(report.Server);
  if (!report.Proxy.empty()) w.Key("proxy").String(report.Proxy);
  w.Key("log").String(report.Log).Key("ok").Bool(report.OK).Key("checks").BeginArray();
  for (const diagCheck& check : report.Checks) {
    w.BeginObject().Key("name").String(check.Name).Key("status").String(check.Status);
    if (!check.Detail.empty()) w.Key("detail").String(check.Detail);
    if (!check.Next.empty()) w.Key("next").String(check.Next);
    w.EndObject();
  }
  w.EndArray().EndObject();
  return writeJSONTo(out, w);
}

std::optional<bool> diagnoseArgs(const Args& args, std::ostream& err) {
  bool as_json = false;
  Options options("diagnose");
  options.Flag("json", &as_json, "print the checks as JSON");
  if (options.Parse(args, err) != Options::Outcome::kParsed) return std::nullopt;
  if (!options.Rest().empty()) return std::nullopt;
  return as_json;
}

Task<int> diagnose(Args args, app a, Context ctx) {
  const std::optional<bool> parsed = diagnoseArgs(args, *a.errOut);
  if (!parsed) co_return 2;
  const bool as_json = *parsed;

  auto running = runDiagnose(ctx, a, systemFacts());
  diagReport report = co_await std::move(running);
  report.OK = report.AllPassed();
  if (as_json) {
    if (auto written = writeDiagnoseJSON(*a.out, report); !written) {
      *a.errOut << "error: " << written.error().Message() << "\n" << std::flush;
      co_return 1;
    }
  } else {
    printDiagnose(*a.out, report);
    *a.out << std::flush;
  }
  co_return report.OK ? 0 : 1;
}

}  // namespace velmora::connect
