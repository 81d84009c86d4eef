// The launcher's few privileges: every other one removed for good at service start, the kept
// ones switched on only while a start needs them, and the helper's token left with the one
// privilege every account has.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::screenlauncher {

using base::Result;

// The launcher keeps these four, in this order.
inline constexpr std::array<std::string_view, 4> kKeptList = {
    "SeTcbPrivilege", "SeAssignPrimaryTokenPrivilege", "SeIncreaseQuotaPrivilege",
    "SeChangeNotifyPrivilege"};

// The platform's hold on the jobs the launcher makes, kept beside the kept list (none where the
// job's handle is the hold). It is off in the launcher's own token but for the thread that makes
// the helpers, which switches it on for itself alone (HoldJobsOnThisThread).
std::span<const std::string_view> JobHold();
void HoldJobsOnThisThread();

// Keep rules: which privileges a token keeps.
using KeepRule = bool (*)(std::string_view name);
bool Kept(std::string_view name);         // the kept list and the job hold
bool HelperKeeps(std::string_view name);  // SeChangeNotifyPrivilege only
bool AlwaysOn(std::string_view name);     // the kept privilege that Enable never switches

enum class PrivilegeState {
  kEnabled,
  kDisabled,  // present but off
  kRemoved,   // gone for good: it cannot come back to the token
};

// The privileges of one token, the platform's to give.
class PrivilegeToken {
 public:
  virtual ~PrivilegeToken() = default;
  // The names of all privileges in the token, in the token's order.
  virtual Result<std::vector<std::string>> Privileges() const = 0;
  // Sets one privilege. Switching on or off a privilege the token lacks is accepted and does
  // nothing; a name the system does not know fails.
  virtual Result<void> Adjust(std::string_view name, PrivilegeState state) = 0;
};

// Leaves only the privileges that keep holds, each enabled; "%s is still there" when one that
// should be gone is listed afterwards.
Result<void> RemovePrivileges(PrivilegeToken& token, KeepRule keep);

// Reduces the launcher's own token to the kept list and the job hold, all off but for the
// always-on one, and gives the names left in it.
Result<std::vector<std::string>> DropOwnPrivileges(PrivilegeToken& own);

// Switches the kept privileges of the launcher's own token, all but the always-on one.
Result<void> Enable(PrivilegeToken& own, bool on);

}  // namespace velmora::screenlauncher
