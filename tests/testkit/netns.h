// Network namespaces made by a test, so that its traffic never leaves the machine's own test
// networks: one namespace on its own (Netns), or the two sides of the direct path (NetnsPair).
// Every namespace is removed when its owner goes, whether the test passed or not.
//
// Entering a namespace is per thread, and a new thread starts in the namespace of the thread that
// made it: enter before making any thread (or library object that starts threads) that must live
// inside. Making namespaces needs root; Make then fails with a reason fit for a skip.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/fd_posix.h"

namespace velmora::testkit {

// Holds the thread that entered a namespace inside it; takes that thread back home on
// destruction. Belongs to that thread: made, moved and destroyed there.
class NetnsEntry {
 public:
  NetnsEntry(NetnsEntry&& other) noexcept;
  NetnsEntry& operator=(NetnsEntry&&) = delete;
  NetnsEntry(const NetnsEntry&) = delete;
  ~NetnsEntry();

 private:
  friend class Netns;
  explicit NetnsEntry(int home) : home_(home) {}
  int home_ = -1;
  std::thread::id owner_ = std::this_thread::get_id();
};

// One named namespace with lo up.
class Netns {
 public:
  // name must be unique on the machine; a namespace of that name left by a dead run is replaced.
  static base::Result<std::unique_ptr<Netns>> Make(std::string name);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& Name() const { return name_; }

  // Runs "ip -n <name> <arguments>"; the error carries ip's own message.
  base::Result<void> Ip(const std::vector<std::string>& arguments) const;
  // The command line that runs argv inside the namespace.
  std::vector<std::string> Command(std::vector<std::string> argv) const;

  // The calling thread enters the namespace.
  base::Result<NetnsEntry> Enter() const;
  // The calling thread enters, for the whole process: refused unless it is the process's only
  // thread, since threads already running would stay outside.
  base::Result<NetnsEntry> EnterProcess() const;
  // Runs fn on a thread of its own inside the namespace and waits for it.
  base::Result<void> Run(const std::function<void()>& fn) const;
  // A socket made inside the namespace; it stays there whichever thread uses it.
  base::Result<base::Fd> Socket(int domain, int type) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The connector's side and the viewer's side, joined by a veth pair on a private /24. A second
// veth pair joins them over decoy addresses that must never carry the direct path: a public IPv4
// address and an IPv6 one on each side. Both sides have lo up and a 224.0.0.0/4 route over the
// private link, so multicast DNS asks and answers there.
class NetnsPair {
 public:
  struct Side {
    const Netns* netns = nullptr;
    std::string address;      // private IPv4 on the link between the sides
    std::string public_ipv4;  // decoy
    std::string ipv6;         // decoy
    std::string link;         // the interface of the private link
  };

  static base::Result<std::unique_ptr<NetnsPair>> Make();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const Side& Connector() const { return connector_; }
  const Side& Viewer() const { return viewer_; }

  // Drops every UDP datagram the viewer's side sends (IPv4 and IPv6), and lets them go again.
  base::Result<void> CutViewerUdp() const;
  base::Result<void> RestoreViewerUdp() const;

 private:
  NetnsPair() = default;
  std::unique_ptr<Netns> connector_netns_;
  std::unique_ptr<Netns> viewer_netns_;
  Side connector_;
  Side viewer_;
};

}  // namespace velmora::testkit
