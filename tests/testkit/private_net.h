// A network namespace of the test's own whose code also sees its own /etc/hosts and
// /etc/resolv.conf, so that a name look-up (the system resolver's, or that of a program the test
// starts there) never reaches this machine's resolver: names come from the hosts text, and a
// name server, when the test wants one, is one it runs inside.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/fd_posix.h"
#include "tests/testkit/netns.h"

namespace velmora::testkit {

class PrivateNet {
 public:
  // name as for Netns::Make. Needs root; fails with a reason fit for a skip.
  static base::Result<std::unique_ptr<PrivateNet>> Make(std::string name);
  ~PrivateNet();
  PrivateNet(const PrivateNet&) = delete;
  PrivateNet& operator=(const PrivateNet&) = delete;

  const Netns& netns() const { return *netns_; }

  // Runs fn on a thread inside the namespace that also has a mount namespace of its own, in which
  // /etc/hosts and /etc/resolv.conf hold the given texts; threads and programs fn starts stay
  // inside both. fn is not run when the mounts cannot be made (the error says why).
  base::Result<void> Run(std::string_view hosts, std::string_view resolv,
                         const std::function<void()>& fn) const;

 private:
  PrivateNet() = default;
  std::unique_ptr<Netns> netns_;
  std::string folder_;  // the two files, removed with the object
};

// A UDP socket on 127.0.0.1:53 of the calling thread's network namespace that takes every
// question and never answers: a resolver pointed at it waits for its whole time-out.
base::Result<base::Fd> SilentNameServer();

}  // namespace velmora::testkit
