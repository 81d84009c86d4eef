// Privileges as Linux capabilities: present = in the permitted set, enabled = in the effective
// set, removed = out of the permitted, inheritable, ambient and bounding sets.
//
//   SeTcbPrivilege                 CAP_SETUID        take the signed-in user's account
//   SeAssignPrimaryTokenPrivilege  CAP_SETGID        give a new process its account's groups
//   SeIncreaseQuotaPrivilege       CAP_SYS_RESOURCE  raise a new process's limits
//   SeChangeNotifyPrivilege        none              every process may pass through folders
//
// Any other capability is named by its own name ("cap_sys_admin"). CAP_KILL ("cap_kill") is the
// job hold: ending a job takes none (the launcher writes its cgroup's cgroup.kill), but the kernel
// checks it, with the credentials of the thread that forked the helper, when it sends a helper of
// another account its parent-death signal, which is how a helper ends with a launcher that was
// killed. So it is kept, off, and on only in the worker thread that makes the helpers.
//
// The launcher service therefore needs, in its bounding set: CAP_SETUID, CAP_SETGID,
// CAP_SYS_RESOURCE and CAP_KILL. It drops every other capability at start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/screenlauncher/privileges.h"

namespace velmora::screenlauncher {

// The capability that stands for a privilege, or for "cap_*" names that capability; none for
// SeChangeNotifyPrivilege; an error for a name the system does not know.
Result<std::optional<int>> CapabilityOf(std::string_view name);
// The privilege name of a capability.
std::string PrivilegeName(int capability);

// This process's capabilities: the launcher's own token. Not safe for concurrent use; the
// launcher switches them under its start lock.
class ProcessToken final : public PrivilegeToken {
 public:
  Result<std::vector<std::string>> Privileges() const override;
  Result<void> Adjust(std::string_view name, PrivilegeState state) override;
};

// A set of capabilities held as data: the token of a process not yet made. Privileges lists
// them, in capability order, and the privilege every account has.
class CapabilityToken final : public PrivilegeToken {
 public:
  explicit CapabilityToken(std::vector<int> capabilities)
      : capabilities_(std::move(capabilities)) {}
  Result<std::vector<std::string>> Privileges() const override;
  Result<void> Adjust(std::string_view name, PrivilegeState state) override;
  const std::vector<int>& Capabilities() const { return capabilities_; }

 private:
  std::vector<int> capabilities_;
};

// Every capability this kernel knows, in order.
std::vector<int> AllCapabilities();

}  // namespace velmora::screenlauncher
