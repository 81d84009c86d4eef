#include "internal/sessionlog/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>
#include <vector>

#include "internal/sessionlog/testutil_test.h"

namespace velmora::sessionlog {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class FileTest : public testing::TempDirTest {
 protected:
  std::shared_ptr<File> OpenSmall(std::int64_t limit, int keep = 2) {
    auto file = File::Open(
        dir_.string(), "test.log",
        FileOptions{limit, keep, [this](std::string_view w) { warnings_.emplace_back(w); }});
    EXPECT_TRUE(file.has_value()) << file.error().Message();
    return file.value_or(nullptr);
  }
  // A rename of test.log.1 onto a folder that is not empty always fails, even for root.
  void BlockRotation() {
    UnblockRotation();
    fs::create_directory(dir_ / "test.log.1");
    fs::create_directories(dir_ / "test.log.2" / "full");
  }
  void UnblockRotation() {
    fs::remove_all(dir_ / "test.log.1");
    fs::remove_all(dir_ / "test.log.2");
  }

  std::vector<std::string> warnings_;
};

TEST_F(FileTest, RefusesBadNamesAndFolders) {
  for (const char* name : {"", "a/b", "../x", "logs\\x", ".", ".."}) {
    auto file = File::OpenNamed(dir_.string(), name);
    ASSERT_FALSE(file.has_value()) << name;
    EXPECT_EQ(file.error().Message(), "a log file name has no directory part") << name;
  }
  auto no_dir = File::OpenNamed("", "service.log");
  ASSERT_FALSE(no_dir.has_value());
  EXPECT_EQ(no_dir.error().Message(), "no log directory");

  fs::create_directory(dir_ / "folder.log");
  EXPECT_FALSE(File::OpenNamed(dir_.string(), "folder.log").has_value());
}

TEST_F(FileTest, RotatesOnlyWhenTheLimitWouldBePassed) {
  auto file = File::OpenNamed(dir_.string(), "service.log");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ((*file)->Path(), PathOf("service.log"));
  const std::string most(kDefaultLimit - 1, 'a');
  ASSERT_TRUE((*file)->Write(most));
  ASSERT_TRUE((*file)->Write("b"));  // exactly at the limit
  EXPECT_FALSE(Exists("service.log.1"));
  ASSERT_TRUE((*file)->Write("c"));  // one byte past it
  EXPECT_EQ(Read("service.log.1"), most + "b");
  EXPECT_EQ(Read("service.log"), "c");
  EXPECT_TRUE(warnings_.empty());
}

TEST_F(FileTest, RecordLargerThanTheLimitGoesWholeIntoAFreshFile) {
  auto file = OpenSmall(10);
  const std::string big(25, 'x');
  ASSERT_TRUE(file->Write(big));  // empty file: no rotation
  EXPECT_FALSE(Exists("test.log.1"));
  ASSERT_TRUE(file->Write("y"));
  EXPECT_EQ(Read("test.log.1"), big);
  EXPECT_EQ(Read("test.log"), "y");
}

TEST_F(FileTest, RotationShiftsOlderFilesAndDropsTheOldest) {
  Plant("test.log", "current!");  // its size counts from the opening
  Plant("test.log.1", "one");
  Plant("test.log.2", "two");
  auto file = OpenSmall(10);
  ASSERT_TRUE(file->Write("new"));
  EXPECT_EQ(Read("test.log"), "new");
  EXPECT_EQ(Read("test.log.1"), "current!");
  EXPECT_EQ(Read("test.log.2"), "one");
  EXPECT_FALSE(Exists("test.log.3"));
}

TEST_F(FileTest, KeepingNoneDeletesTheFile) {
  auto file = OpenSmall(4, 0);
  ASSERT_TRUE(file->Write("1234"));
  ASSERT_TRUE(file->Write("5"));
  EXPECT_EQ(Read("test.log"), "5");
  EXPECT_FALSE(Exists("test.log.1"));
}

TEST_F(FileTest, FailedRotationWritesOnAndWarnsOncePerRunOfFailures) {
  auto file = OpenSmall(4);
  ASSERT_TRUE(file->Write("1234"));
  BlockRotation();
  ASSERT_TRUE(file->Write("5"));
  ASSERT_TRUE(file->Write("6"));
  EXPECT_EQ(Read("test.log"), "123456");  // nothing lost
  ASSERT_EQ(warnings_.size(), 1u);
  EXPECT_THAT(warnings_[0], HasSubstr("session log: rotation failed, writing on in " +
                                      PathOf("test.log") + ": rename "));
  EXPECT_EQ(warnings_[0].back(), '\n');

  UnblockRotation();
  ASSERT_TRUE(file->Write("7"));  // rotates, and clears the warning
  EXPECT_EQ(Read("test.log.1"), "123456");
  ASSERT_TRUE(file->Write("890a"));
  BlockRotation();
  ASSERT_TRUE(file->Write("b"));
  EXPECT_EQ(warnings_.size(), 2u);
}

TEST_F(FileTest, ARecordIsLostOnlyWhenTheFileCannotBeReopenedEither) {
  auto file = OpenSmall(4);
  ASSERT_TRUE(file->Write("1234"));
  BlockRotation();
  // A second name for the file makes reopening it refused.
  fs::create_hard_link(dir_ / "test.log", dir_ / "planted");
  auto lost = file->Write("5");
  ASSERT_FALSE(lost.has_value());
  EXPECT_THAT(lost.error().Message(), HasSubstr("rename "));
  EXPECT_THAT(lost.error().Message(), HasSubstr("has 2 links"));
  EXPECT_EQ(Read("test.log"), "1234");

  fs::remove(dir_ / "planted");
  ASSERT_TRUE(file->Write("6"));  // the next write tries again
  EXPECT_EQ(Read("test.log"), "12346");
}

// The file moved away but no new one could be made: the next write makes it and rotates nothing
// more, so no older file is lost. A tmpfs out of inodes refuses only the new file; it is mounted
// in a child with its own mount namespace.
TEST_F(FileTest, AFailedReopeningIsRetriedWithoutRotatingAgain) {
  const fs::path mnt = dir_ / "mnt";
  fs::create_directory(mnt);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    // The folder, test.log, test.log.1 and one spare name use up the four inodes.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "nr_inodes=4,mode=0700") != 0) {
      ::_exit(2);
    }
    std::ofstream(mnt / "test.log.1") << "older";
    std::ofstream(mnt / "spare") << "";
    std::string report;
    auto file = File::Open(mnt.string(), "test.log", FileOptions{4, 2, [](std::string_view) {}});
    if (!file) ::_exit(3);
    report += (*file)->Write("1234") ? "ok " : "failed ";
    report += (*file)->Write("5") ? "ok " : "failed ";  // moved away, no inode for a new file
    fs::remove(mnt / "spare");
    report += (*file)->Write("6") ? "ok" : "failed";
    for (const char* name : {"test.log", "test.log.1", "test.log.2"}) {
      std::ifstream in(mnt / name);
      report += std::string(" ") + name + "=" +
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    (void)!::write(out[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot mount a tmpfs here";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(report, "ok failed ok test.log=6 test.log.1=1234 test.log.2=older");
}

TEST_F(FileTest, CloseIsFinalAndIdempotent) {
  auto file = OpenSmall(100);
  ASSERT_TRUE(file->Write("a"));
  EXPECT_TRUE(file->Close());
  EXPECT_TRUE(file->Close());
  auto after = file->Write("b");
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "the log file is closed");
  EXPECT_EQ(Read("test.log"), "a");
}

// Lines from many threads, across many rotations, arrive whole and exactly once.
TEST_F(FileTest, ConcurrentWritersNeverSplitLines) {
  constexpr int kThreads = 8;
  constexpr int kLines = 400;
  constexpr int kKeep = 200;  // enough that no line is rotated away
  auto file = OpenSmall(2048, kKeep);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&file, t] {
      for (int i = 0; i < kLines; ++i) {
        // Lengths vary so that rotations fall at many places.
        const std::string line = fmt::format("{}:{}:{}\n", t, i, std::string(i % 97, 'z'));
        EXPECT_TRUE(file->Write(line));
      }
    });
  }
  for (auto& w : writers) w.join();

  std::multiset<std::string> seen;
  int files = 0;
  for (int n = 0; n <= kKeep; ++n) {
    const std::string name = n == 0 ? "test.log" : "test.log." + std::to_string(n);
    if (!Exists(name)) continue;
    ++files;
    const std::string content = Read(name);
    ASSERT_FALSE(content.empty());
    ASSERT_EQ(content.back(), '\n') << name;
    EXPECT_LE(content.size(), 2048u) << name;
    std::size_t start = 0;
    while (start < content.size()) {
      const std::size_t end = content.find('\n', start);
      seen.insert(content.substr(start, end - start));
      start = end + 1;
    }
  }
  EXPECT_GT(files, 10);
  ASSERT_EQ(seen.size(), std::size_t{kThreads * kLines});
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(seen.count(fmt::format("{}:{}:{}", t, i, std::string(i % 97, 'z'))), 1u);
    }
  }
}

TEST(LogsDirTest, IsLogsInTheStateFolder) {
  EXPECT_EQ(LogsDir("/var/lib/velmora-connect"), "/var/lib/velmora-connect/logs");
}

}  // namespace
}  // namespace velmora::sessionlog
