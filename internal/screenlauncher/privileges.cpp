#include "internal/screenlauncher/privileges.h"

#include <algorithm>

namespace velmora::screenlauncher {

bool Kept(std::string_view name) {
  const auto hold = JobHold();
  return std::find(kKeptList.begin(), kKeptList.end(), name) != kKeptList.end() ||
         std::find(hold.begin(), hold.end(), name) != hold.end();
}

bool HelperKeeps(std::string_view name) { return name == "SeChangeNotifyPrivilege"; }

bool AlwaysOn(std::string_view name) { return name == "SeChangeNotifyPrivilege"; }

Result<void> RemovePrivileges(PrivilegeToken& token, KeepRule keep) {
  auto names = token.Privileges();
  if (!names) return base::Fail(names.error());
  for (const std::string& name : *names) {
    const auto state = keep(name) ? PrivilegeState::kEnabled : PrivilegeState::kRemoved;
    if (auto adjusted = token.Adjust(name, state); !adjusted) {
      return base::Fail("{}: {}", name, adjusted.error());
    }
  }
  auto left = token.Privileges();
  if (!left) return base::Fail(left.error());
  for (const std::string& name : *left) {
    if (!keep(name)) return base::Fail("{} is still there", name);
  }
  return {};
}

Result<std::vector<std::string>> DropOwnPrivileges(PrivilegeToken& own) {
  if (auto removed = RemovePrivileges(own, Kept); !removed) return base::Fail(removed.error());
  if (auto off = Enable(own, false); !off) return base::Fail(off.error());
  for (std::string_view name : JobHold()) {
    if (auto adjusted = own.Adjust(name, PrivilegeState::kDisabled); !adjusted) {
      return base::Fail("{}: {}", name, adjusted.error());
    }
  }
  return own.Privileges();
}

Result<void> Enable(PrivilegeToken& own, bool on) {
  for (std::string_view name : kKeptList) {
    if (AlwaysOn(name)) continue;
    const auto state = on ? PrivilegeState::kEnabled : PrivilegeState::kDisabled;
    if (auto adjusted = own.Adjust(name, state); !adjusted) {
      return base::Fail("{}: {}", name, adjusted.error());
    }
  }
  return {};
}

}  // namespace velmora::screenlauncher
