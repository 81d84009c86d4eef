#include "internal/winacl/acl.h"

#include <gtest/gtest.h>

namespace velmora::winacl {
namespace {

constexpr std::string_view kUsers = "S-1-5-32-545";

ACE Allow(std::string_view sid, std::uint32_t mask, std::uint8_t flags = 0) {
  return {kAllowEntry, flags, mask, std::string(sid)};
}

Description Owned(std::string_view owner, std::vector<ACE> entries) {
  return {std::string(owner), true, false, std::move(entries)};
}

struct PolicyCase {
  const char* name;
  Description d;
  std::string private_error;       // empty: CheckPrivate passes
  std::string not_writable_error;  // empty: CheckNotWritable passes
};

TEST(Policies, JudgeOwnersAndEntries) {
  const PolicyCase cases[] = {
      {"system and administrators only",
       Owned(kSystemSID, {Allow(kSystemSID, 0x1F01FF, 3), Allow(kAdministratorsSID, 0x10000000)}),
       "", ""},
      {"users may read",
       Owned(kAdministratorsSID, {Allow(kSystemSID, 0x1F01FF), Allow(kUsers, kFileGenericRead)}),
       "others may use it: S-1-5-32-545", ""},
      {"empty mask and deny entries are harmless",
       Owned(kSystemSID, {Allow(kUsers, 0), {kDenyEntry, 0, 0x1F01FF, std::string(kEveryoneSID)}}),
       "", ""},
      {"unknown and unreadable entries are collected in order",
       Owned(kSystemSID, {{11, 0, 1, ""}, Allow(kUsers, kFileGenericWrite), {255, 0, 1, ""}}),
       "others may use it: an access entry of type 11, S-1-5-32-545, an access entry of type 255",
       "others may change it: an access entry of type 11, S-1-5-32-545, an access entry of type "
       "255"},
      {"trusted installer may own programs but not private things",
       Owned(kTrustedInstallerSID, {Allow(kTrustedInstallerSID, 0x1F01FF)}),
       "its owner is " + std::string(kTrustedInstallerSID) + ", not SYSTEM or Administrators", ""},
      {"another owner", Owned("S-1-22-1-1000", {}),
       "its owner is S-1-22-1-1000, not SYSTEM or Administrators",
       "its owner is S-1-22-1-1000, not SYSTEM, Administrators or TrustedInstaller"},
      {"no access list",
       {std::string(kSystemSID), false, false, {}},
       "it has no access list, so everyone may use it",
       "it has no access list, so everyone may change it"},
      {"null access list",
       {std::string(kSystemSID), true, true, {}},
       "it has no access list, so everyone may use it",
       "it has no access list, so everyone may change it"},
      {"creator owner inherit-only passes only the write check",
       Owned(kSystemSID, {Allow(kCreatorOwnerSID, 0x10000000, kInheritOnly | 3)}),
       "others may use it: S-1-3-0", ""},
      {"creator owner on the object itself may not write",
       Owned(kSystemSID, {Allow(kCreatorOwnerSID, 0x10000000, 3)}), "others may use it: S-1-3-0",
       "others may change it: S-1-3-0"},
      {"each write bit counts",
       Owned(kSystemSID, {Allow("S-1-1-0", 0x2000000), Allow(kUsers, 0x10000)}),
       "others may use it: S-1-1-0, S-1-5-32-545", "others may change it: S-1-1-0, S-1-5-32-545"},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto priv = CheckPrivate(c.d);
    EXPECT_EQ(priv ? "" : priv.error().Message(), c.private_error);
    const auto writable = CheckNotWritable(c.d);
    EXPECT_EQ(writable ? "" : writable.error().Message(), c.not_writable_error);
  }
}

}  // namespace
}  // namespace velmora::winacl
