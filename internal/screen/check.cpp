#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "internal/screen/screen.h"

namespace velmora::screen {
namespace {

namespace asio = boost::asio;

bool ProcessID(std::string_view name) {
  return !name.empty() && name.size() < 10 &&
         std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; }) &&
         std::stoi(std::string(name)) > 0;
}

// The parts of a command line read as NUL-separated, trailing NULs dropped.
std::vector<std::string_view> Parts(std::string_view line) {
  while (!line.empty() && line.back() == '\0') line.remove_suffix(1);
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const std::size_t end = line.find('\0', at);
    parts.push_back(line.substr(at, end - at));
    if (end == std::string_view::npos) return parts;
    at = end + 1;
  }
}

// What Check reads from the system, away from the io thread.
struct Found {
  std::vector<X11vnc> x11vnc;
  base::Result<std::vector<Listener>> listeners = std::vector<Listener>{};
};

Found Look(const std::string& folder, const std::string& target) {
  Found found;
  found.x11vnc = FindX11vnc(folder);
  const auto port = TargetPort(target);
  found.listeners = port ? Listeners(*port) : base::Fail(port.error());
  return found;
}

constexpr std::string_view kBang =
    "!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!";
static_assert(kBang.size() == 78);

// The ways this system shows its screen: the screen server the installer sets up, or the
// system's own capture.
constexpr std::string_view kHelp =
    "How to show this screen:\n"
    "\n"
    "  A. The screen server TightVNC: the velmora installer installs it and sets it up to answer\n"
    "     on 127.0.0.1:5900 only. A VNC server of your own on 127.0.0.1:5900 is used instead, if\n"
    "     you prefer; it must listen on 127.0.0.1 only.\n"
    "\n"
    "  B. The system's own capture: the screen helper and the screen launcher of the velmora\n"
    "     package, offered while the service velmora-screen-launcher runs.\n"
    "\n"
    "  Start the screen server: sc.exe start tvnserver (as administrator)\n"
    "  Then check again:  velmora-connect check-screen\n";

}  // namespace

std::vector<X11vnc> FindX11vnc(const std::string& folder) {
  std::vector<X11vnc> found;
  std::error_code ec;
  // Processes come and go while the folder is read: a failure ends the list, never throws.
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::filesystem::directory_entry& entry = *it;
    const std::string name = entry.path().filename().string();
    if (!ProcessID(name)) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    if (!in) continue;
    const std::string line{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad() || line.empty()) continue;
    const std::vector<std::string_view> parts = Parts(line);
    const std::string_view program = parts.front();
    const std::size_t slash = program.find_last_of('/');
    if (program.substr(slash == std::string_view::npos ? 0 : slash + 1) != "x11vnc") continue;
    const bool forever = std::ranges::any_of(parts.begin() + 1, parts.end(), [](auto part) {
      return part == "-forever" || part == "--forever" || part == "-many" || part == "--many";
    });
    found.push_back({.PID = std::stoi(name), .Forever = forever});
  }
  return found;
}

bool Report::NoForever() const {
  return std::ranges::any_of(X11vncFound, [](const X11vnc& x) { return !x.Forever; });
}

int Report::Code() const {
  if (!OnNetwork.empty()) return 3;
  if (NoForever()) return 4;
  if (Probed && Answer != Kind::Vnc) return 1;
  if (PortsErr) return 5;
  return 0;
}

void Report::Write(std::ostream& out) const {
  out << "Screen server (" << TargetAddr << "):\n";
  if (!Probed) {
    out << "  not checked by connecting: an x11vnc without -forever would stop after it\n";
  } else if (Answer == Kind::Vnc) {
    out << "  OK: a VNC server answers\n";
  } else if (Answer == Kind::Unknown) {
    out << "  PROBLEM: something answers, but it is not a VNC server\n"
        << "  next: Something answers on the screen port but it is not a VNC server: stop it, "
           "or start your VNC server on that port.\n";
  } else {
    out << "  PROBLEM: nothing answers\n"
        << "  next: " << kNothingAnswersNext << "\n";
  }
  if (NoForever()) {
    out << "  PROBLEM: x11vnc runs without -forever\n"
        << "  next: x11vnc runs without -forever, so it stops after the first session: restart "
           "it with -forever (the full line is in the README).\n";
  }
  if (PortsErr) {
    out << "  could not check whether it is open to the network\n"
        << "  next: " << kPortsUnreadableNext << "\n";
  }
  if (!OnNetwork.empty()) {
    out << kBang << "\n"
        << "!! WARNING: your screen server listens on the network, not only on this computer:\n"
        << "!!   ";
    for (std::size_t i = 0; i < OnNetwork.size(); ++i) {
      out << (i == 0 ? "" : ", ") << String(OnNetwork[i]);
    }
    out << "\n"
        << "!! Anyone who can reach this computer and guess the VNC password sees your screen.\n"
        << "!! next: Your screen server can be reached from the network: restart it so it "
           "listens on 127.0.0.1 only (x11vnc: add -localhost).\n"
        << "!! The connector itself only ever uses 127.0.0.1; it never opens a port or changes "
           "the firewall.\n"
        << kBang << "\n";
  }
  if (Probed && Answer != Kind::Vnc) out << "\n" << kHelp;
}

base::Task<Report> Check(base::Context ctx, std::string folder, std::string target,
                         ProbeFunc probe) {
  Report report;
  report.TargetAddr = target;
  {
    // The tables and the process folder are read on a thread of the pool's own; the pool goes
    // (and joins it) once the result is back on this executor.
    asio::thread_pool pool(1);
    auto look = [](std::string f, std::string t) -> base::Task<Found> { co_return Look(f, t); }(
                                                     folder, target);
    auto looking = asio::co_spawn(pool, std::move(look), asio::use_awaitable);
    Found found = co_await std::move(looking);
    report.X11vncFound = std::move(found.x11vnc);
    if (found.listeners) {
      report.OnNetwork = Exposed(*found.listeners);
    } else {
      report.PortsErr = found.listeners.error();
    }
  }
  if (report.NoForever()) co_return report;
  auto probing = probe(ctx, target);
  report.Answer = co_await std::move(probing);
  report.Probed = true;
  co_return report;
}

std::span<const std::string_view> ChoiceNames() { return kChoiceNames; }

bool ValidChoice(std::string_view name) {
  return std::ranges::find(kChoiceNames, name) != kChoiceNames.end();
}

}  // namespace velmora::screen
