#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/layout.h"
#include "internal/store/test_folder.h"

namespace velmora::store {
namespace {

using testing::StateFolderTest;

std::span<const std::uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST_F(StateFolderTest, ReadsUpToTheLimitAndNoMore) {
  MakeFolder();
  const auto missing = layout_.Read(kStateFile);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  const std::string at_limit(kStateFile.limit, 'a');
  Plant(layout_.Path("state.json"), at_limit);
  const auto whole = layout_.Read(kStateFile);
  ASSERT_TRUE(whole) << whole.error().Message();
  ASSERT_TRUE(whole->has_value());
  EXPECT_EQ((*whole)->View(), at_limit);

  Plant(layout_.Path("state.json"), at_limit + "b");
  const auto too_large = layout_.Read(kStateFile);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().Message(),
            layout_.Path("state.json") + " is too large (more than 1024 bytes)");
}

TEST_F(StateFolderTest, WriteReplacesAtomicallyAndPrivately) {
  MakeFolder();
  const std::string path = layout_.Path("config.json");
  Plant(path, "old", 0600);
  ASSERT_TRUE(layout_.Write(kConfigFile, std::string_view("new content")));
  EXPECT_EQ(Contents(path), "new content");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_TRUE(layout_.Check());

  // A file anywhere, such as the update journal, is written the same way.
  const std::string journal = root_ + "/update-journal.json";
  ASSERT_TRUE(WriteFileAtomic(journal, Bytes("{}")));
  EXPECT_EQ(Contents(journal), "{}");
}

TEST_F(StateFolderTest, FailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  MakeFolder();
  const std::string path = layout_.Path("config.json");
  Plant(path, "old");
  {
    // The data cannot all be written: the file-size limit stops it part way.
    struct rlimit old_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto written = layout_.Write(kConfigFile, std::string_view("longer than four"));
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().Message().find(".config.json.tmp-"), std::string::npos)
        << written.error().Message();
  }
  EXPECT_EQ(Contents(path), "old");
  EXPECT_TRUE(TempFiles().empty());

  // The rename fails: a folder holds the name.
  const std::string state = layout_.Path("state.json");
  ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
  Plant(state + "/inside", "kept");
  ASSERT_FALSE(layout_.Write(kStateFile, std::string_view("{}")));
  EXPECT_EQ(Contents(state + "/inside"), "kept");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(StateFolderTest, WritesCheckTheFolderFirst) {
  EXPECT_TRUE(base::Is(layout_.Write(kConfigFile, std::string_view("{}")).error(), ErrNotSetUp));
  MakeFolder();
  ASSERT_EQ(::chmod(layout_.Dir.c_str(), 0755), 0);
  const auto written = layout_.Write(kConfigFile, std::string_view("{}"));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().Message().find("is not private: others may use it: S-1-22-2-"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(layout_.Path("config.json")));
}

TEST_F(StateFolderTest, CreateOnlyRefusesATakenNameAndLetsOneWriterWin) {
  MakeFolder();
  const std::string path = layout_.Path("device.key");
  ASSERT_TRUE(layout_.WriteNew(kKeyFile, Bytes("first\n")));
  const auto again = layout_.WriteNew(kKeyFile, Bytes("second\n"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(ErrHasKey));
  EXPECT_EQ(Contents(path), "first\n");
  EXPECT_TRUE(TempFiles().empty());

  ASSERT_TRUE(layout_.Remove(kKeyFile));
  EXPECT_TRUE(layout_.Remove(kKeyFile)) << "a missing file is no error";
  std::atomic<int> stored = 0;
  std::atomic<int> refused = 0;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      const std::string text = "writer " + std::to_string(i) + "\n";
      const auto r = layout_.WriteNew(kKeyFile, Bytes(text));
      if (r) {
        ++stored;
      } else if (base::Is(r.error(), ErrHasKey)) {
        ++refused;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(refused, 7);
  EXPECT_TRUE(Contents(path).starts_with("writer "));
  EXPECT_TRUE(TempFiles().empty());
}

}  // namespace
}  // namespace velmora::store
