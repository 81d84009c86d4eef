#include "internal/winacl/describe_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "internal/winacl/describe.h"

namespace velmora::winacl {
namespace {

TEST(Describe, MapsOwnerAndModeBits) {
  const Description root_folder = Describe({0, 0, S_IFDIR | 0700});
  EXPECT_EQ(root_folder.owner, "S-1-5-18");
  ASSERT_TRUE(root_folder.present);
  EXPECT_FALSE(root_folder.null);
  ASSERT_EQ(root_folder.entries.size(), 3u);
  EXPECT_EQ(root_folder.entries[0].SID, "S-1-5-18");
  EXPECT_EQ(root_folder.entries[0].Flags, 3);
  EXPECT_NE(root_folder.entries[0].Mask & kWriteMask, 0u);
  EXPECT_EQ(root_folder.entries[1], (ACE{kAllowEntry, 3, 0, "S-1-22-2-0"}));
  EXPECT_EQ(root_folder.entries[2], (ACE{kAllowEntry, 3, 0, "S-1-1-0"}));
  EXPECT_TRUE(CheckPrivate(root_folder));

  const Description user_file = Describe({1000, 50, S_IFREG | 0644});
  EXPECT_EQ(user_file.owner, "S-1-22-1-1000");
  EXPECT_EQ(user_file.entries[0].SID, "S-1-22-1-1000");
  EXPECT_EQ(user_file.entries[1], (ACE{kAllowEntry, 0, kFileGenericRead, "S-1-22-2-50"}));
  EXPECT_EQ(user_file.entries[2], (ACE{kAllowEntry, 0, kFileGenericRead, "S-1-1-0"}));
}

TEST(Describe, LooseModesFailThePolicies) {
  struct Case {
    std::uint32_t mode;
    std::string private_error;
    bool writable_by_others;
  };
  const Case cases[] = {
      {S_IFDIR | 0700, "", false},
      {S_IFDIR | 0750, "others may use it: S-1-22-2-7", false},
      {S_IFDIR | 0701, "others may use it: S-1-1-0", false},
      {S_IFDIR | 0770, "others may use it: S-1-22-2-7", true},
      {S_IFREG | 0602, "others may use it: S-1-1-0", true},
      {S_IFREG | 0555, "others may use it: S-1-22-2-7, S-1-1-0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const Description d = Describe({0, 7, c.mode});
    const auto priv = CheckPrivate(d);
    EXPECT_EQ(priv ? "" : priv.error().Message(), c.private_error);
    EXPECT_EQ(!CheckNotWritable(d).has_value(), c.writable_by_others);
  }
}

TEST(Describe, ReadsPathWithoutFollowingAndByHandle) {
  std::string dir = testing::TempDir() + "describe-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string file = dir + "/f";
  const int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::fchmod(fd, 0640), 0);
  const std::string link = dir + "/l";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);

  const auto by_handle = DescribeHandle(fd);
  ASSERT_TRUE(by_handle) << by_handle.error().Message();
  EXPECT_NE(by_handle->entries[1].Mask, 0u);  // group may read
  const auto by_path = DescribePath(file);
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->entries, by_handle->entries);
  // A link's own mode bits are 0777: describing it must not report the target's.
  const auto of_link = DescribePath(link);
  ASSERT_TRUE(of_link);
  EXPECT_NE(of_link->entries[2].Mask, 0u);

  const auto missing = DescribePath(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find(dir + "/missing"), std::string::npos);
  ::close(fd);
  ::unlink(link.c_str());
  ::unlink(file.c_str());
  ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace velmora::winacl
