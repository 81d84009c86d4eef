#include "internal/screenlauncher/privileges.h"

#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "internal/screenlauncher/privileges_posix.h"

namespace velmora::screenlauncher {
namespace {

// A token as a list of (name, state), in the token's order.
class FakeToken final : public PrivilegeToken {
 public:
  explicit FakeToken(std::vector<std::string> names) {
    for (auto& name : names) privileges.push_back({std::move(name), PrivilegeState::kEnabled});
  }
  Result<std::vector<std::string>> Privileges() const override {
    std::vector<std::string> names;
    for (const auto& [name, state] : privileges) names.push_back(name);
    return names;
  }
  Result<void> Adjust(std::string_view name, PrivilegeState state) override {
    if (name == refuse) return base::Fail(base::Error("not all assigned"));
    for (auto it = privileges.begin(); it != privileges.end(); ++it) {
      if (it->first != name) continue;
      if (state == PrivilegeState::kRemoved && !sticky) {
        privileges.erase(it);
      } else if (state != PrivilegeState::kRemoved) {
        it->second = state;
      }
      return {};
    }
    return {};  // lacking it is accepted
  }
  PrivilegeState StateOf(std::string_view name) const {
    for (const auto& [n, state] : privileges) {
      if (n == name) return state;
    }
    return PrivilegeState::kRemoved;
  }

  std::vector<std::pair<std::string, PrivilegeState>> privileges;
  std::string refuse;
  bool sticky = false;  // removals do not take
};

TEST(DropOwnPrivileges, LeavesTheKeptOnesOffButChangeNotify) {
  FakeToken token({"SeShutdownPrivilege", "SeChangeNotifyPrivilege", "SeTcbPrivilege",
                   "SeDebugPrivilege", "SeIncreaseQuotaPrivilege"});
  auto names = DropOwnPrivileges(token);
  ASSERT_TRUE(names) << names.error().Message();
  // The token's order; a kept privilege the token lacked is not added.
  EXPECT_EQ(*names, (std::vector<std::string>{"SeChangeNotifyPrivilege", "SeTcbPrivilege",
                                              "SeIncreaseQuotaPrivilege"}));
  EXPECT_EQ(token.StateOf("SeChangeNotifyPrivilege"), PrivilegeState::kEnabled);
  EXPECT_EQ(token.StateOf("SeTcbPrivilege"), PrivilegeState::kDisabled);

  ASSERT_TRUE(Enable(token, true));
  EXPECT_EQ(token.StateOf("SeTcbPrivilege"), PrivilegeState::kEnabled);
  EXPECT_EQ(token.StateOf("SeIncreaseQuotaPrivilege"), PrivilegeState::kEnabled);
  ASSERT_TRUE(Enable(token, false));
  EXPECT_EQ(token.StateOf("SeIncreaseQuotaPrivilege"), PrivilegeState::kDisabled);
  EXPECT_EQ(token.StateOf("SeChangeNotifyPrivilege"), PrivilegeState::kEnabled);
}

TEST(RemovePrivileges, NamesWhatFailedOrStayed) {
  FakeToken refused({"SeDebugPrivilege", "SeChangeNotifyPrivilege"});
  refused.refuse = "SeDebugPrivilege";
  auto failed = RemovePrivileges(refused, HelperKeeps);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "SeDebugPrivilege: not all assigned");

  FakeToken sticky({"SeDebugPrivilege", "SeChangeNotifyPrivilege"});
  sticky.sticky = true;
  failed = RemovePrivileges(sticky, HelperKeeps);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "SeDebugPrivilege is still there");

  FakeToken user({"SeShutdownPrivilege", "SeTimeZonePrivilege"});
  ASSERT_TRUE(RemovePrivileges(user, HelperKeeps));
  EXPECT_TRUE(user.privileges.empty());
}

TEST(KeepRules, KeepTheirNamesOnly) {
  for (std::string_view name : kKeptList) EXPECT_TRUE(Kept(name)) << name;
  EXPECT_FALSE(Kept("SeDebugPrivilege"));
  EXPECT_TRUE(HelperKeeps("SeChangeNotifyPrivilege"));
  EXPECT_FALSE(HelperKeeps("SeTcbPrivilege"));
  EXPECT_TRUE(AlwaysOn("SeChangeNotifyPrivilege"));
  EXPECT_FALSE(AlwaysOn("SeTcbPrivilege"));
}

// The capability sets of this process as (permitted, effective, bounding) of one capability.
std::tuple<bool, bool, bool> Sets(cap_value_t capability) {
  cap_t caps = cap_get_proc();
  cap_flag_value_t permitted = CAP_CLEAR;
  cap_flag_value_t effective = CAP_CLEAR;
  cap_get_flag(caps, capability, CAP_PERMITTED, &permitted);
  cap_get_flag(caps, capability, CAP_EFFECTIVE, &effective);
  cap_free(caps);
  return {permitted == CAP_SET, effective == CAP_SET, cap_get_bound(capability) == 1};
}

TEST(ProcessToken, DropsEveryCapabilityButTheKeptOnesForGood) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose process has capabilities to drop";
  // Dropping is for good: a child does it and answers in its exit code.
  const pid_t child = ::fork();
  if (child == 0) {
    ProcessToken own;
    auto names = DropOwnPrivileges(own);
    if (!names) ::_exit(10);
    std::vector<std::string> want;
    for (int capability : {CAP_KILL, CAP_SETGID, CAP_SETUID, CAP_SYS_RESOURCE}) {
      if (std::get<0>(Sets(capability))) want.push_back(PrivilegeName(capability));
    }
    want.emplace_back("SeChangeNotifyPrivilege");
    if (*names != want) ::_exit(11);
    for (int capability : AllCapabilities()) {
      const auto [permitted, effective, bounding] = Sets(capability);
      const bool kept =
          capability == CAP_SETGID || capability == CAP_SETUID || capability == CAP_SYS_RESOURCE;
      // The hold on its jobs is kept, and off like the kept privileges.
      if (capability == CAP_KILL) {
        if (!permitted || effective) ::_exit(17);
        continue;
      }
      if (effective) ::_exit(12);
      if (!kept && (permitted || bounding)) ::_exit(13);
    }
    // Only the thread that makes the helpers switches the hold on, for itself.
    bool held = false;
    std::thread([&] {
      HoldJobsOnThisThread();
      held = std::get<1>(Sets(CAP_KILL));
    }).join();
    if (!held || std::get<1>(Sets(CAP_KILL))) ::_exit(18);
    if (!Enable(own, true) || !std::get<1>(Sets(CAP_SETUID))) ::_exit(14);
    if (!Enable(own, false) || std::get<1>(Sets(CAP_SETUID))) ::_exit(15);
    // A removed one cannot come back.
    if (own.Adjust("cap_sys_admin", PrivilegeState::kEnabled); std::get<1>(Sets(CAP_SYS_ADMIN))) {
      ::_exit(16);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CapabilityOf, MapsTheFourPrivilegesAndCapabilityNames) {
  EXPECT_EQ(CapabilityOf("SeTcbPrivilege").value(), CAP_SETUID);
  EXPECT_EQ(CapabilityOf("SeAssignPrimaryTokenPrivilege").value(), CAP_SETGID);
  EXPECT_EQ(CapabilityOf("SeIncreaseQuotaPrivilege").value(), CAP_SYS_RESOURCE);
  EXPECT_EQ(CapabilityOf("SeChangeNotifyPrivilege").value(), std::nullopt);
  EXPECT_EQ(CapabilityOf("cap_sys_admin").value(), CAP_SYS_ADMIN);
  EXPECT_FALSE(CapabilityOf("SeNoSuchPrivilege"));
  EXPECT_EQ(PrivilegeName(CAP_SETUID), "SeTcbPrivilege");
  EXPECT_EQ(PrivilegeName(CAP_NET_RAW), "cap_net_raw");
}

}  // namespace
}  // namespace velmora::screenlauncher
