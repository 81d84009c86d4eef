// A pipe's security descriptor as the Linux layer enforces it: the accounts it lets read and
// write, as the mode bits and access-list entries of the pipe's socket file (owned by root), so the
// kernel refuses every other client at connect, and again as a check of the kernel's record of a
// client at accept. Private to the module.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/winacl/sddl.h"
#include "internal/winpipe/identity_posix.h"

namespace velmora::winpipe::detail {

// Who may connect: each principal to which the list by itself grants a client's access.
struct FileAccess {
  bool root = false;      // LocalSystem
  bool everyone = false;  // Everyone
  std::vector<std::uint32_t> users;
  std::vector<std::uint32_t> groups;  // service SIDs stand for the system groups of their names

  bool operator==(const FileAccess&) const = default;
};

// Resolves the list's SIDs to ids; a service SID takes a look through the group database, once,
// here. SIDs that stand for no account here grant nothing.
FileAccess AccessOf(const winacl::AccessList& list);

// Whether the credentials are of a principal that access admits. No look-up.
bool Admits(const FileAccess& access, const Credentials& client);

// Makes path (a file root owns) grant exactly what access grants: the owner's and the others'
// mode bits, users and groups as access-list entries.
base::Result<void> Apply(const FileAccess& access, const std::string& path);

}  // namespace velmora::winpipe::detail
