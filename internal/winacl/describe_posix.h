// How Linux owner ids and mode bits stand for an owner SID and access entries.
#pragma once

#include <cstdint>
#include <string>

#include "internal/winacl/acl.h"

namespace velmora::winacl {

// Owner ids and mode bits (type bits included) as stat gives them.
struct SecurityDescriptor {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
};

// The account SIDs of Linux ids: uid 0 is SYSTEM, other uids S-1-22-1-uid, gids S-1-22-2-gid.
std::string UserSID(std::uint32_t uid);
std::string GroupSID(std::uint32_t gid);

// uid 0 is SYSTEM, other uids S-1-22-1-uid, groups S-1-22-2-gid and the other bits Everyone.
// The list is always present: one allow entry each for the owner, the group and the others.
Description Describe(const SecurityDescriptor& sd);

}  // namespace velmora::winacl
