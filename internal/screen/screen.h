// What serves the screen port on this computer: the TCP listeners on it and whether any of them
// can be reached from the network, whether the program at the screen target speaks the VNC
// protocol (RFB), and whether an x11vnc would end after its first client. Nothing here changes
// the computer: it reads the listener tables and the process folder, opens one TCP connection
// and reads 12 bytes.
//
// Listeners and FindX11vnc read system tables and block the calling thread: keep them off io
// threads. Probe runs on the io thread. Check runs its reads on a thread of its own, so it may
// run there too.
#pragma once

#include <array>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::screen {

// The answer of a probe.
enum class Kind {
  None,     // nothing could be connected to on a loopback address
  Unknown,  // something accepted the connection but sent no RFB greeting in time
  Vnc,      // a VNC server answered with an RFB version greeting
};
// "none", "unknown" or "vnc".
std::string_view Word(Kind kind);

// One TCP listening socket.
struct Listener {
  boost::asio::ip::address Addr;  // an IPv6 address carries no zone
  std::uint16_t Port = 0;
  int UID = -1;  // the owning account where the system reports one; never here

  friend bool operator==(const Listener&, const Listener&) = default;
};

// Whether the address is a loopback address (127.0.0.0/8 or ::1; an IPv4-mapped address is
// judged by its IPv4 form). 0.0.0.0 and :: are not.
bool Loopback(const Listener& listener);
// host:port, an IPv6 address in square brackets.
std::string String(const Listener& listener);
// The listeners that are not Loopback, in their order.
std::vector<Listener> Exposed(const std::vector<Listener>& listeners);

inline const base::Error ErrTableShort("the socket table is shorter than it says");
inline const base::Error ErrTableGrowing("the socket table keeps growing");
inline const base::Error ErrNoTable("the socket table could not be read");

// The TCP listeners on port, IPv4 ones first, each table in its order. A table that cannot be
// read is skipped (ErrNoTable when neither can); one that cannot be parsed fails the call.
base::Result<std::vector<Listener>> Listeners(std::uint16_t port);

// The system's listener tables: a 4-byte row count, then the rows of the IPv4 table (24 bytes)
// or the IPv6 table (56 bytes). Rows in the listening state give a listener each, in row order;
// a table with fewer whole rows than its count fails with ErrTableShort, bytes after the
// counted rows are ignored.
base::Result<std::vector<Listener>> ParseTCPTable(std::span<const std::uint8_t> table);
base::Result<std::vector<Listener>> ParseTCP6Table(std::span<const std::uint8_t> table);

// The port of a host:port target, 1 to 65535; the split's error, or "bad port".
base::Result<std::uint16_t> TargetPort(std::string_view target);

// The most a probe takes, from its start.
inline constexpr std::chrono::seconds kProbeLimit{3};

// Connects to target (the host "localhost" taken as 127.0.0.1) within kProbeLimit and the
// context, and reads up to 12 bytes with nothing sent. None when nothing could be connected to
// or the peer is off the loopback address (closed unread); Vnc for exactly an RFB version
// greeting ("RFB 003.008\n"); Unknown otherwise.
base::Task<Kind> Probe(const base::Context& ctx, std::string target);

// A running x11vnc.
struct X11vnc {
  int PID = 0;
  bool Forever = false;  // started to keep running after its first client

  friend bool operator==(const X11vnc&, const X11vnc&) = default;
};

// The x11vnc processes in a process folder laid out as /proc; an unreadable folder or process
// is left out.
std::vector<X11vnc> FindX11vnc(const std::string& folder);

// The next steps for nothing answering at the target and for listeners that could not be
// listed, in this system's words (the screen server is the installer's to set up here).
inline constexpr std::string_view kNothingAnswersNext =
    "Start the screen server (sc.exe start tvnserver, as administrator); if it is missing, run "
    "the velmora installer again: it installs and starts the screen server (TightVNC).";
inline constexpr std::string_view kPortsUnreadableNext =
    "The list of listening ports could not be read; run the command again in a terminal opened "
    "as administrator.";

// The result of Check.
struct Report {
  std::string TargetAddr;    // the host:port that was checked
  Kind Answer = Kind::None;  // None until a probe runs
  bool Probed = false;
  std::vector<Listener> OnNetwork;      // listeners on the target's port off the loopback address
  std::optional<base::Error> PortsErr;  // why the listeners could not be listed
  std::vector<X11vnc> X11vncFound;

  // Some x11vnc would stop after its first client.
  bool NoForever() const;
  // The exit code of the screen check: 3 on the network, 4 an x11vnc without -forever, 1 probed
  // and no VNC server, 5 the listeners unknown, else 0 (the first that applies).
  int Code() const;
  // The report as a person reads it, each line ended by a newline.
  void Write(std::ostream& out) const;
};

using ProbeFunc = std::function<base::Task<Kind>(const base::Context& ctx, std::string target)>;

// Lists the x11vnc processes in folder and the listeners on the target's port, and probes the
// target with probe unless an x11vnc without -forever would end by it. Never fails: a failure
// ends up in PortsErr or the answer.
base::Task<Report> Check(base::Context ctx, std::string folder, std::string target,
                         ProbeFunc probe);

// The names that choose the screen method by hand: "auto", the protocols, then the methods.
inline constexpr std::array<std::string_view, 10> kChoiceNames = {
    "auto", "own", "vnc", "rdp", "gnome-rdp", "x11vnc", "krdp", "wayvnc", "capture", "tightvnc"};
std::span<const std::string_view> ChoiceNames();
// The name is one of ChoiceNames, compared exactly.
bool ValidChoice(std::string_view name);

}  // namespace velmora::screen
