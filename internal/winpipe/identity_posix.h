// How the Linux layer reads a process's account: the kernel's ids for it, and the SIDs they
// stand for. Private to the module.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/winpipe/pipe.h"

namespace velmora::winpipe::detail {

// The effective user and group of a process and its supplementary groups.
struct Credentials {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::vector<std::uint32_t> groups;
};

// Groups below this id are the system's own; their names name services. A process of service N
// runs with the system group N among its groups; only root can give a process a group, so no
// other process can claim a service.
inline constexpr std::uint32_t kFirstUserGid = 1000;

// uid 0 is S-1-5-18 and other uids S-1-22-1-uid; the effective group, then the supplementary
// groups in the kernel's order, give S-1-22-2-gid each and, for a system group, the service SID
// of the group's name right after it.
Identity IdentityOf(const Credentials& credentials);

// The credentials the kernel recorded for the other end of a connected Unix socket.
base::Result<Credentials> PeerCredentials(int fd);

}  // namespace velmora::winpipe::detail
