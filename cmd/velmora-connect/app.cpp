#include "cmd/velmora-connect/app.h"

#include <fmt/format.h>

#include <array>
#include <istream>
#include <ostream>
#include <string>
#include <utility>

#include "cmd/velmora-connect/console.h"
#include "cmd/velmora-connect/os_name.h"
#include "cmd/velmora-connect/reach.h"
#include "internal/service/control.h"
#include "internal/store/summary.h"
#include "internal/tightvnc/setup.h"

namespace velmora::connect {
namespace {

// Descriptions start in this column; a longer synopsis puts them on the lines below.
constexpr std::size_t kDescriptionColumn = 22;

struct Entry {
  std::string_view synopsis;
  std::string_view description;  // lines separated by '\n'
};

// The commands of every system, in the wording of all of them; osText adapts it to this one.
constexpr std::array<Entry, 25> kEntries{{
    {"install",
     "Install the connector and its screen server and register the\n"
     "service (systemd on Linux) (needs sudo)"},
    {"join --browser [--server URL] [--window]",
     "Link this computer through the web browser (macOS only) (sudo)"},
    {"join XXX-XXX-XXX [--server URL] [--expect-host HOST --yes]",
     "Link this computer with the code the panel shows (sudo)\n"
     "--yes answers the question for you: only for automation"},
    {"uninstall", "Remove the connector, its service and its state (needs sudo)"},
    {"status [--json]", "Show the link, the server and the service (no sudo)"},
    {"diagnose [--json]", "Check the installation step by step (no sudo)"},
    {"check-screen [--wait SECONDS]",
     "Look for a local VNC server and check that only this computer\n"
     "reaches it (no sudo)"},
    {"screen use <name>", "Choose the screen that viewers see (sudo)"},
    {"server show", "Show the server this computer links to (no sudo)"},
    {"server set <url>", "Change the server; the computer must be linked again (sudo)"},
    {"proxy show", "Show the proxy every connection goes through (no sudo)"},
    {"proxy set <url> [--password-stdin]",
     "Send every connection to the server through a proxy (sudo)"},
    {"proxy clear", "Connect to the server directly again (sudo)"},
    {"proxy test <url> [--password-stdin] [--json]", "Try a proxy without keeping it (no sudo)"},
    {"check [--json]", "Check the network path to the server (no sudo)"},
    {"support send --json", "Send a diagnostic report to support (no sudo)"},
    {"startup on|off|show [--json]",
     "Show whether the connector starts with the computer; on and off\n"
     "change it on macOS and Linux (sudo)"},
    {"pause", "Refuse new screen sessions until resume (sudo)"},
    {"resume", "Allow screen sessions again (sudo)"},
    {"off", "Turn the screen off entirely (macOS and Linux) (sudo)"},
    {"on", "Turn the screen on again (macOS and Linux) (sudo)"},
    {"run", "Run the connector in the foreground; the service runs this (sudo)"},
    {"screen-agent", "The screen agent of a desktop session (Linux only)"},
    {"screen-guard up|down", "Guard the console screen (Linux only) (sudo)"},
    {"version", "Print the version (no sudo)"},
}};

std::string MakeUsage() {
  std::string text = "usage: velmora-connect <command>\n\ncommands:\n";
  const std::string indent(kDescriptionColumn, ' ');
  for (const Entry& entry : kEntries) {
    std::string line = "  " + std::string(entry.synopsis);
    std::string_view rest = entry.description;
    bool first = true;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view part = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (first && line.size() < kDescriptionColumn) {
        line.append(kDescriptionColumn - line.size(), ' ');
        line += part;
      } else {
        if (first) text += line + "\n";
        line = indent + std::string(part);
      }
      text += line + "\n";
      line.clear();
      first = false;
    }
  }
  return text;
}

// The replacements of osText, in the order they are tried at each position.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kWording{{
    {"(systemd on Linux)", "(a Windows service)"},
    {"(needs sudo)", "(as administrator)"},
    {"(sudo)", "(as administrator)"},
    {"sudo ", ""},
}};

}  // namespace

std::string_view usageText() {
  static const std::string usage = MakeUsage();
  return usage;
}

std::string osText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    bool replaced = false;
    for (const auto& [from, to] : kWording) {
      if (text.substr(at).starts_with(from)) {
        out += to;
        at += from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[at++];
  }
  return out;
}

void holdWindow(const app& a) {
  *a.out << "\nPress Enter to close this window." << std::flush;
  if (a.in == nullptr) return;
  std::string ignored;
  std::getline(*a.in, ignored);
}

base::Result<void> runCheck(const app& a) {
  const store::State state = store::Inspect(a.layout, a.def);
  if (!state.NotSetUp && !state.Problem.empty()) return base::Fail(base::Error(state.Problem));
  return {};
}

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string versionLine(std::string_view version) {
  return fmt::format("velmora-connect {} ({}/{}), protocol {}\n", version, "windows", "amd64",
                     kProtocol);
}

app defaultApp(std::ostream& out, std::ostream& errOut) {
  app a;
  a.out = &out;
  a.errOut = &errOut;
  a.layout.Dir = store::DefaultDir();
  a.isRoot = service::Elevated();
  a.def = VELMORA_DEFAULT_SERVER;
  a.in = &console::StandardInput();
  a.version = VELMORA_VERSION;
  a.stopService = [] { return service::StopIfInstalled(); };
  a.serviceStatus = [](std::ostream& status) { return service::Status(status); };
  a.startService = [] { return service::Start(); };
  a.stdinIsTerminal = [] { return console::StdinIsTerminal(); };
  a.hasControllingTerminal = [] { return console::HasControllingTerminal(); };
  a.echoOff = [] { return console::EchoOff(console::kStandardInput); };
  a.flushInput = [] { return console::FlushInput(console::kStandardInput); };
  a.hostname = [] { return console::Hostname(); };
  a.osName = [] { return osName(); };
  // Raced against the caller's context on a thread of its own: a look-up keeps its bound.
  a.lookupHost = boundedLookup();
  a.makeScreenPassword = [layout = a.layout] { return tightvnc::ensureScreen(layout, false); };
  a.serviceState = [] {
    service::ServiceProps props = service::Props();
    if (!props.installed || props.error) return std::string();
    return props.properties["SubState"];
  };
  a.internetTargets = {"1.1.1.1:443", "8.8.8.8:443", "9.9.9.9:443"};
  a.routeProbes = {"192.0.2.1:9", "[2001:db8::1]:9"};
  return a;
}

}  // namespace velmora::connect
