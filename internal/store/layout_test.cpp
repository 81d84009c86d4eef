#include "internal/store/layout.h"

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "internal/store/test_folder.h"

namespace velmora::store {
namespace {

using testing::StateFolderTest;

std::string NotPrivate(const std::string& path, std::string_view why) {
  return path + " is not private: " + std::string(why) +
         ". Other users may read or change it. Fix it: uninstall the connector, delete " + path +
         " as an administrator, then install it again";
}

std::string NotRegular(const std::string& path) {
  return path + " is not a regular file (links are refused). Replace it with the file itself";
}

std::string ErrorText(const base::Result<void>& r) { return r ? "" : r.error().Message(); }

TEST(Commands, BuildTheAdministratorsTexts) {
  EXPECT_EQ(Cmd("pause"), "velmora-connect pause (in a terminal opened as administrator)");
  EXPECT_EQ(RemoveCmd("C:\\ProgramData\\velmora-connect\\device.key"),
            "del \"C:\\ProgramData\\velmora-connect\\device.key\" (in a terminal opened as "
            "administrator)");
  EXPECT_EQ(ErrNotSetUp.Message(),
            "this computer is not set up yet: run `velmora-connect install (in a terminal "
            "opened as administrator)` first");
  EXPECT_EQ(DefaultDir(), "/var/lib/velmora-connect");
}

TEST_F(StateFolderTest, CreatesAPrivateFolderThatPassesTheChecks) {
  ASSERT_TRUE(base::Is(layout_.Check().error(), ErrNotSetUp));
  ASSERT_TRUE(base::Is(layout_.checkDir().error(), ErrNotSetUp));
  MakeFolder();
  struct stat st {};
  ASSERT_EQ(::lstat(layout_.Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(layout_.Check());
  EXPECT_TRUE(layout_.checkDir());
  // Creating it again only checks it.
  EXPECT_TRUE(layout_.CreatePrivateDir());
  // Names that Check does not know are not examined, whatever their mode.
  Plant(layout_.Path("account.json"), "{}", 0666, 1000);
  Plant(layout_.Path("other"), "x", 0666, 1000);
  EXPECT_TRUE(layout_.Check());
}

TEST_F(StateFolderTest, RefusesLooseOrForeignOrLinkedFolders) {
  const std::string outside = root_ + "/elsewhere";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    std::string check;      // Check's text
    std::string check_dir;  // checkDir's text
    std::string create;     // CreatePrivateDir's text
  };
  const std::string dir = layout_.Dir;
  const std::string link_text =
      dir +
      " is a link, not a folder. Delete it as an administrator, then install the "
      "connector again";
  const Case cases[] = {
      {"group may read", [](const std::string& d) { ::mkdir(d.c_str(), 0750); },
       NotPrivate(dir, "others may use it: S-1-22-2-0"),
       NotPrivate(dir, "others may use it: S-1-22-2-0"),
       NotPrivate(dir, "others may use it: S-1-22-2-0")},
      {"everyone may enter", [](const std::string& d) { ::mkdir(d.c_str(), 0701); },
       NotPrivate(dir, "others may use it: S-1-1-0"), NotPrivate(dir, "others may use it: S-1-1-0"),
       NotPrivate(dir, "others may use it: S-1-1-0")},
      {"another owner",
       [](const std::string& d) {
         ::mkdir(d.c_str(), 0700);
         ::chown(d.c_str(), 1000, 1000);
       },
       NotPrivate(dir, "its owner is S-1-22-1-1000, not SYSTEM or Administrators"),
       NotPrivate(dir, "its owner is S-1-22-1-1000, not SYSTEM or Administrators"),
       NotPrivate(dir, "its owner is S-1-22-1-1000, not SYSTEM or Administrators")},
      {"a link to a private folder",
       [&](const std::string& d) { ::symlink(outside.c_str(), d.c_str()); },
       dir + " is not a directory", link_text,
       dir + " exists and is not a folder. Delete it as an administrator, then install the "
             "connector again"},
      {"a plain file", [](const std::string& d) { StateFolderTest::Plant(d, "x"); },
       dir + " is not a directory", "",
       dir + " exists and is not a folder. Delete it as an administrator, then install the "
             "connector again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant(dir);
    struct stat before {};
    ASSERT_EQ(::lstat(dir.c_str(), &before), 0);
    EXPECT_EQ(ErrorText(layout_.Check()), c.check);
    EXPECT_EQ(ErrorText(layout_.checkDir()), c.check_dir);
    EXPECT_EQ(ErrorText(layout_.CreatePrivateDir()), c.create);
    struct stat after {};
    ASSERT_EQ(::lstat(dir.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "an existing folder is never repaired";
    EXPECT_EQ(after.st_uid, before.st_uid);
    std::filesystem::remove_all(dir);
  }
}

TEST_F(StateFolderTest, RefusesLinkedOddOrLooseStateFiles) {
  MakeFolder();
  const std::string outside = root_ + "/target";
  Plant(outside, "{}");
  const std::string config = layout_.Path("config.json");
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string text;
  };
  const Case cases[] = {
      {"symbolic link to a private file", [&] { ::symlink(outside.c_str(), config.c_str()); },
       NotRegular(config)},
      {"dangling link", [&] { ::symlink((root_ + "/none").c_str(), config.c_str()); },
       NotRegular(config)},
      {"folder", [&] { ::mkdir(config.c_str(), 0700); }, NotRegular(config)},
      {"pipe", [&] { ::mkfifo(config.c_str(), 0600); }, NotRegular(config)},
      {"readable by everyone", [&] { Plant(config, "{}", 0604); },
       NotPrivate(config, "others may use it: S-1-1-0")},
      {"another owner", [&] { Plant(config, "{}", 0600, 1000); },
       NotPrivate(config, "its owner is S-1-22-1-1000, not SYSTEM or Administrators")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    EXPECT_EQ(ErrorText(layout_.Check()), c.text);
    const auto read = layout_.Read(kConfigFile);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), c.text);
    std::filesystem::remove_all(config);
  }
  // Every known name is examined, not only the first.
  Plant(layout_.Path("proxy.url"), "x", 0660);
  EXPECT_EQ(ErrorText(layout_.Check()),
            NotPrivate(layout_.Path("proxy.url"), "others may use it: S-1-22-2-0"));
}

TEST_F(StateFolderTest, WithoutRootTheChecksNameTheAdministratorHint) {
  MakeFolder();
  Plant(layout_.Path("config.json"), "{}");
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  const std::string hint =
      "run it in a terminal opened as administrator (right-click Terminal, Run as administrator)";
  // A child without root's rights, so the test process keeps them.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    const auto checked = layout_.Check();
    const auto read = layout_.Read(kConfigFile);
    const std::string out =
        ErrorText(checked) + "\n" + (read ? std::string() : read.error().Message());
    (void)!::write(pipe_fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop to another user here";
  const std::string config = layout_.Path("config.json");
  EXPECT_EQ(out, "cannot read " + config + " without administrator rights: " + hint + "\n" +
                     "cannot read " + config + " without administrator rights: " + hint);
}

TEST_F(StateFolderTest, RemoveDirNeverFollowsLinksInside) {
  MakeFolder();
  const std::string outside_dir = root_ + "/keep";
  ASSERT_EQ(::mkdir(outside_dir.c_str(), 0700), 0);
  Plant(outside_dir + "/precious", "keep me");
  Plant(root_ + "/precious-file", "keep me too");
  ASSERT_EQ(::mkdir(layout_.Path("logs").c_str(), 0700), 0);
  Plant(layout_.Path("logs") + "/service.log", "log");
  ASSERT_EQ(::symlink(outside_dir.c_str(), (layout_.Path("logs") + "/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(outside_dir.c_str(), layout_.Path("config.json").c_str()), 0);
  ASSERT_EQ(::symlink((root_ + "/precious-file").c_str(), layout_.Path("device.key").c_str()), 0);
  ASSERT_EQ(::mkfifo(layout_.Path("fifo").c_str(), 0600), 0);

  const auto removed = layout_.RemoveDir();
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(layout_.Dir)));
  EXPECT_EQ(Contents(outside_dir + "/precious"), "keep me");
  EXPECT_EQ(Contents(root_ + "/precious-file"), "keep me too");
  EXPECT_TRUE(layout_.RemoveDir()) << "a missing folder is no error";

  // The folder itself a link: the link goes, what it points at stays.
  ASSERT_EQ(::symlink(outside_dir.c_str(), layout_.Dir.c_str()), 0);
  EXPECT_TRUE(layout_.RemoveDir());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(layout_.Dir)));
  EXPECT_EQ(Contents(outside_dir + "/precious"), "keep me");
}

}  // namespace
}  // namespace velmora::store
