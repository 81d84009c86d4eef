#include "internal/winpipe/identity_posix.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/winacl/sid.h"

namespace velmora::winpipe {
namespace {

TEST(Identity, MapsIdsToSIDs) {
  const struct group* daemon = ::getgrnam("daemon");
  if (daemon == nullptr) GTEST_SKIP() << "no system group \"daemon\"";
  const std::uint32_t gid = daemon->gr_gid;
  const Identity root = detail::IdentityOf({0, 0, {0, gid, 5000}});
  EXPECT_EQ(root.User, "S-1-5-18");
  // Each system group brings the service SID of its name; the effective group comes first once.
  EXPECT_EQ(root.Groups, (std::vector<std::string>{"S-1-22-2-0", winacl::ServiceSID("root"),
                                                   fmt::format("S-1-22-2-{}", gid),
                                                   winacl::ServiceSID("daemon"), "S-1-22-2-5000"}));
  const Identity user = detail::IdentityOf({1000, 1000, {}});
  EXPECT_EQ(user, (Identity{"S-1-22-1-1000", {"S-1-22-2-1000"}}));
  EXPECT_TRUE(user.Has("S-1-22-1-1000"));
  EXPECT_TRUE(user.Has("S-1-22-2-1000"));
  EXPECT_FALSE(user.Has("s-1-22-2-1000"));
  EXPECT_FALSE(user.Has("S-1-22-2-100"));
}

TEST(Identity, OfThisProcessByTokenAndById) {
  const auto own = TokenIdentity(CurrentProcessToken());
  ASSERT_TRUE(own) << own.error().Message();
  const auto by_id = ProcessIdentity(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(by_id) << by_id.error().Message();
  EXPECT_EQ(*own, *by_id);
  EXPECT_EQ(own->User, ::geteuid() == 0 ? "S-1-5-18" : fmt::format("S-1-22-1-{}", ::geteuid()));
  EXPECT_FALSE(ProcessIdentity(0x7FFFFFF0));
}

}  // namespace
}  // namespace velmora::winpipe
