#include "cmd/velmora-connect/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>

#include "cmd/velmora-connect/json_output.h"
#include "cmd/velmora-connect/switch_command.h"
#include "internal/base/json_write.h"
#include "internal/enrol/protocol.h"
#include "internal/proxychoice/proxy.h"
#include "internal/store/secrets.h"
#include "internal/store/summary.h"

namespace velmora::connect {
namespace {

enum class Parsed { kText, kJSON, kUsage };

// The one option of status, "json", written with one or two dashes, alone or with "=true" or
// "=false"; parsing stops at the first argument that is no option. Help, an unknown option and
// a bad value write their complaint and the option list on err.
Parsed ParseOptions(const Args& args, std::ostream& err) {
  const auto list = [&err] {
    err << "Usage of status:\n  -json\n    \tprint the state as JSON\n" << std::flush;
    return Parsed::kUsage;
  };
  bool as_json = false;
  for (const std::string& arg : args) {
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = std::string_view(arg).substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string_view> value;
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") return list();
    if (name != "json") {
      err << "flag provided but not defined: -" << name << "\n";
      return list();
    }
    if (!value) {
      as_json = true;
      continue;
    }
    static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
    if (std::ranges::find(kTrue, *value) != std::end(kTrue)) {
      as_json = true;
    } else if (std::ranges::find(kFalse, *value) != std::end(kFalse)) {
      as_json = false;
    } else {
      err << "invalid boolean value " << quoteText(*value) << " for -json: parse error\n";
      return list();
    }
  }
  return as_json ? Parsed::kJSON : Parsed::kText;
}

}  // namespace

std::string describeServer(const store::State& state) {
  if (state.Server.empty()) return "none (this build has no default server)";
  return fmt::format("{} ({})", state.Server, state.ServerSource);
}

std::string describeProxy(const std::string& shown) {
  if (shown.empty()) {
    return "none set (the environment's HTTPS_PROXY or ALL_PROXY is used if the service has one)";
  }
  return shown + " (set with proxy set)";
}

// The turned-off state is only ever written by hand here (no command turns it on or off), so
// the hint names the file to change back.
std::string connectionWord(const store::State& state, const std::string& configPath) {
  if (state.Connection == "revoked") return "removed from the server";
  if (state.Connection == "update_needed") return "update needed";
  if (!state.Linked) return "not linked";
  if (state.Off) {
    return fmt::format(
        "turned off on this device (offline; to turn it on, set \"off\" to false "
        "in {})",
        configPath);
  }
  if (state.Paused && state.Connection == "connected") {
    return "paused (connected; the screen cannot be opened)";
  }
  if (state.Paused) return "paused (offline)";
  if (state.Connection == "connected") return "connected";
  return "offline";
}

int status(Args args, app a) {
  const Parsed parsed = ParseOptions(args, *a.errOut);
  if (parsed == Parsed::kUsage) return 2;
  const bool as_json = parsed == Parsed::kJSON;

  const store::State state = store::Inspect(a.layout, a.def);
  const int code = state.Problem.empty() ? 0 : 1;
  const auto proxy = store::LoadProxy(a.layout);
  const std::string configPath = a.layout.Path(store::kConfigFile.name);

  if (as_json) {
    json::Writer w = jsonWriter(true);
    w.BeginObject()
        .Key("version")
        .String(a.version)
        .Key("protocol")
        .Int(enrol::kLinkProtocol)
        .Key("os")
        .String("windows")
        .Key("arch")
        .String("amd64");
    if (const switchShown shown = switchNow(a, state); shown.known) {
      w.Key("switch").String(shown.word);
    }
    if (proxy && *proxy) w.Key("proxy").String(proxychoice::ShowProxy(*proxy));
    store::WriteStateMembers(w, state);
    w.EndObject();
    if (auto written = writeJSONTo(*a.out, w); !written) {
      *a.errOut << "error: " << written.error().Message() << "\n" << std::flush;
      return 1;
    }
    return code;
  }

  std::ostream& out = *a.out;
  out << versionLine(a.version);
  if (a.serviceStatus) {
    if (auto shown = a.serviceStatus(out); !shown) {
      out << std::flush;
      *a.errOut << "error: " << shown.error().Message() << "\n" << std::flush;
    }
  }
  if (const std::string line = switchLine(a, state); !line.empty()) {
    out << "switch:  " << line << "\n";
  }
  out << "server:  " << describeServer(state) << "\n";
  out << "target:  " << state.Target << "\n";
  if (proxy) {
    out << "proxy:   " << describeProxy(proxychoice::ShowProxy(*proxy)) << "\n";
  } else if (a.isRoot) {
    out << "proxy:   " << proxy.error().Message() << "\n";
  }
  if (state.NotSetUp) {
    out << "key:     none (the computer is not set up)\n";
  } else if (!state.KeyFingerprint.empty()) {
    out << "key:     present, fingerprint " << state.KeyFingerprint << "\n";
  } else {
    out << "key:     none\n";
  }
  if (state.Linked) {
    out << "link:    linked, device " << state.DeviceID << "\n";
  } else {
    out << "link:    not linked\n";
  }
  if (!state.NotSetUp && state.Problem.empty()) {
    out << "connection: " << connectionWord(state, configPath) << "\n";
    if (!state.LastError.empty()) out << "last error: " << state.LastError << "\n";
  }
  if (!state.Problem.empty()) out << "problem: " << state.Problem << "\n";
  out << "next:    " << state.NextStep << "\n" << std::flush;
  return code;
}

}  // namespace velmora::connect
