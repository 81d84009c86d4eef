#include "internal/winsession/console.h"

#include <gtest/gtest.h>

#include <map>

namespace velmora::winsession {
namespace {

class FakeConsole final : public ConsoleSource {
 public:
  std::uint32_t session = kNoSession;
  std::map<std::uint32_t, Account> users;
  std::map<std::string, std::string, std::less<>> accounts;
  mutable std::vector<std::string> looked_up;

  std::uint32_t Console() const override { return session; }
  Account User(std::uint32_t id) const override {
    const auto it = users.find(id);
    return it == users.end() ? Account{} : it->second;
  }
  base::Result<std::string> LookupAccount(std::string_view name) const override {
    looked_up.emplace_back(name);
    const auto it = accounts.find(name);
    if (it == accounts.end()) return base::Fail("no mapping for {}", name);
    return it->second;
  }
  Account SignInAccount(std::uint32_t) const override { return {}; }
  std::string Display(std::uint32_t) const override { return {}; }
};

TEST(ConsoleUserSID, NobodySignedInWithoutASessionOrAtTheSignInScreen) {
  FakeConsole console;
  EXPECT_TRUE(base::Is(ConsoleUserSID(console).error(), ErrNobodySignedIn));
  console.session = 3;  // a session, but its user is not given: the sign-in screen
  EXPECT_TRUE(base::Is(ConsoleUserSID(console).error(), ErrNobodySignedIn));
  EXPECT_TRUE(console.looked_up.empty());
}

TEST(ConsoleUserSID, LooksUpLocalAndDomainAccountsByTheirFullName) {
  FakeConsole console;
  console.session = 2;
  console.users[2] = {.domain = "DESK-7", .user = "ada"};
  console.accounts["DESK-7\\ada"] = "S-1-5-21-1-2-3-1001";
  EXPECT_EQ(ConsoleUserSID(console).value(), "S-1-5-21-1-2-3-1001");

  console.users[2] = {.domain = "", .user = "ada"};
  console.accounts["ada"] = "S-1-22-1-1001";
  EXPECT_EQ(ConsoleUserSID(console).value(), "S-1-22-1-1001");

  // A failed lookup is passed on as it is, not taken for nobody.
  console.users[2] = {.domain = "CORP", .user = "gone"};
  auto failed = ConsoleUserSID(console);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(base::Is(failed.error(), ErrNobodySignedIn));
  EXPECT_EQ(failed.error().Message(), "no mapping for CORP\\gone");
}

}  // namespace
}  // namespace velmora::winsession
