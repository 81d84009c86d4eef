// How Linux owner ids and mode bits stand for an owner SID and access entries.
#pragma once

#include <cstdint>

#include "internal/winacl/acl.h"

namespace velmora::winacl {

// Owner ids and mode bits (type bits included) as stat gives them.
struct SecurityDescriptor {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;
};

// uid 0 is SYSTEM, other uids S-1-22-1-uid, groups S-1-22-2-gid and the other bits Everyone.
// The list is always present: one allow entry each for the owner, the group and the others.
Description Describe(const SecurityDescriptor& sd);

}  // namespace velmora::winacl
