#include "internal/winacl/acl.h"

#include <fmt/format.h>

namespace velmora::winacl {
namespace {

// The SIDs of allow entries that grant something the policy refuses, and the types of entries
// that are neither allow nor deny.
template <typename Refused>
std::vector<std::string> Collect(const std::vector<ACE>& entries, Refused refused) {
  std::vector<std::string> found;
  for (const ACE& e : entries) {
    if (e.Type == kDenyEntry) continue;
    if (e.Type != kAllowEntry) {
      found.push_back(fmt::format("an access entry of type {}", e.Type));
    } else if (refused(e)) {
      found.push_back(e.SID);
    }
  }
  return found;
}

}  // namespace

base::Result<void> CheckPrivate(const Description& d) {
  if (d.owner != kSystemSID && d.owner != kAdministratorsSID) {
    return base::Fail("its owner is {}, not SYSTEM or Administrators", d.owner);
  }
  if (!d.present || d.null) return base::Fail("it has no access list, so everyone may use it");
  const auto found = Collect(d.entries, [](const ACE& e) {
    return e.Mask != 0 && e.SID != kSystemSID && e.SID != kAdministratorsSID;
  });
  if (!found.empty()) return base::Fail("others may use it: {}", fmt::join(found, ", "));
  return {};
}

base::Result<void> CheckNotWritable(const Description& d) {
  if (d.owner != kSystemSID && d.owner != kAdministratorsSID && d.owner != kTrustedInstallerSID) {
    return base::Fail("its owner is {}, not SYSTEM, Administrators or TrustedInstaller", d.owner);
  }
  if (!d.present || d.null) {
    return base::Fail("it has no access list, so everyone may change it");
  }
  const auto found = Collect(d.entries, [](const ACE& e) {
    if ((e.Mask & kWriteMask) == 0) return false;
    if (e.SID == kSystemSID || e.SID == kAdministratorsSID || e.SID == kTrustedInstallerSID) {
      return false;
    }
    // CREATOR OWNER only passes rights on to what is created inside.
    return !(e.SID == kCreatorOwnerSID && (e.Flags & kInheritOnly) != 0);
  });
  if (!found.empty()) return base::Fail("others may change it: {}", fmt::join(found, ", "));
  return {};
}

}  // namespace velmora::winacl
