#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/sessionlog/file.h"
#include "internal/sessionlog/testutil_test.h"

namespace velmora::sessionlog {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class FilePosixTest : public testing::TempDirTest {};

TEST_F(FilePosixTest, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
  Plant("target", "precious");
  fs::create_symlink(dir_ / "target", dir_ / "sym.log");
  fs::create_hard_link(dir_ / "target", dir_ / "hard.log");

  auto sym = File::OpenNamed(dir_.string(), "sym.log");
  ASSERT_FALSE(sym.has_value());
  EXPECT_THAT(sym.error().Message(), HasSubstr("is a link"));
  auto hard = File::OpenNamed(dir_.string(), "hard.log");
  ASSERT_FALSE(hard.has_value());
  EXPECT_THAT(hard.error().Message(), HasSubstr("has 2 links"));
  EXPECT_EQ(Read("target"), "precious");
}

TEST_F(FilePosixTest, ALinkPlantedBeforeARotationIsNotWrittenThrough) {
  auto file = File::Open(dir_.string(), "test.log", FileOptions{4, 2, [](std::string_view) {}});
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE((*file)->Write("1234"));
  // Whatever lies at the older names is moved, never followed.
  Plant("target", "precious");
  fs::create_symlink(dir_ / "target", dir_ / "test.log.1");
  ASSERT_TRUE((*file)->Write("5"));
  EXPECT_TRUE(fs::is_symlink(dir_ / "test.log.2"));
  EXPECT_EQ(Read("test.log.1"), "1234");
  EXPECT_EQ(Read("target"), "precious");
}

TEST_F(FilePosixTest, OtherKindsOfFileAreRefusedWithoutHanging) {
  const std::string fifo = PathOf("pipe.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Without a reader the opening fails at once instead of waiting for one.
  EXPECT_FALSE(File::OpenNamed(dir_.string(), "pipe.log").has_value());

  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto file = File::OpenNamed(dir_.string(), "pipe.log");
  ::close(reader);
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Message(), fifo + " is not a regular file");
}

TEST_F(FilePosixTest, FilesArePrivateToTheOwner) {
  Plant("open.log", "x");
  fs::permissions(dir_ / "open.log", fs::perms::all);
  ASSERT_TRUE(File::OpenNamed(dir_.string(), "open.log").has_value());
  ASSERT_TRUE(File::OpenNamed(dir_.string(), "new.log").has_value());
  for (const char* name : {"open.log", "new.log"}) {
    EXPECT_EQ(fs::status(dir_ / name).permissions(), fs::perms::owner_read | fs::perms::owner_write)
        << name;
  }
}

}  // namespace
}  // namespace velmora::sessionlog
