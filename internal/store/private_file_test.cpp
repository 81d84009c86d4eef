#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/store/fs.h"
#include "internal/store/key.h"
#include "internal/store/layout.h"
#include "internal/store/test_folder.h"

namespace velmora::store {
namespace {

using testing::StateFolderTest;

std::string TooManyLinksText(const std::string& path) {
  return path +
         " has 2 links; a file that holds a secret must have exactly one. Delete its other "
         "names as an administrator (fsutil hardlink list \"" +
         path + "\" shows them)";
}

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
  // With unnamed files, and with named temporaries where the file system has none.
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporaries" : "unnamed files");
    fs::Hooks hooks;
    hooks.no_unnamed_files = named;
    const fs::ScopedHooks scoped(std::move(hooks));
    ASSERT_TRUE(layout_.Remove(kKeyFile));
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
}

// Each write of a secret file takes away the other temporaries of that file, so writers at work
// at the same time lose theirs now and then; every one of them must still succeed.
TEST_F(StateFolderTest, ConcurrentWritesOfASecretFileAllSucceed) {
  MakeFolder();
  for (const bool named : {false, true}) {
    SCOPED_TRACE(named ? "named temporaries" : "unnamed files");
    fs::Hooks hooks;
    hooks.no_unnamed_files = named;
    const fs::ScopedHooks scoped(std::move(hooks));
    std::atomic<int> stored = 0;
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i) {
      writers.emplace_back([&, i] {
        for (int round = 0; round < 20; ++round) {
          const std::string text = "writer " + std::to_string(i) + "\n";
          if (layout_.Write(kScreenKeyFile, std::string_view(text))) ++stored;
        }
      });
    }
    for (auto& t : writers) t.join();
    EXPECT_EQ(stored, 160);
    EXPECT_TRUE(Contents(layout_.Path("screen.key")).starts_with("writer "));
    EXPECT_TRUE(TempFiles().empty());
  }
}

// The file at path is swapped by the given step between the read's check and its open.
class SwappedRead : public StateFolderTest {
 protected:
  base::Result<std::optional<base::Secret>> ReadSwapped(const StateFile& file,
                                                        const std::function<void()>& swap) {
    const std::string path = layout_.Path(file.name);
    bool swapped = false;
    const fs::ScopedHooks hooks({.before_open =
                                     [&](const std::string& opened) {
                                       if (opened != path || swapped) return;
                                       swapped = true;
                                       swap();
                                     },
                                 .sync_dir = nullptr,
                                 .after_step = nullptr,
                                 .no_unnamed_files = false});
    auto read = layout_.readPrivate(path, file.limit, file.secret);
    EXPECT_TRUE(swapped);
    return read;
  }
  // A new file put over path in one step, as a concurrent atomic write does.
  void Replace(const std::string& path, std::string_view content, mode_t mode = 0600) {
    const std::string temp = path + ".new";
    Plant(temp, content, mode);
    ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
  }
};

TEST_F(SwappedRead, AConcurrentAtomicReplaceIsReadAndUnsafeSwapsAreRefused) {
  MakeFolder();
  const std::string path = layout_.Path("state.json");
  Plant(path, "old");
  const auto replaced = ReadSwapped(kStateFile, [&] { Replace(path, "new"); });
  ASSERT_TRUE(replaced) << replaced.error().Message();
  ASSERT_TRUE(replaced->has_value());
  EXPECT_EQ((*replaced)->View(), "new");

  Plant(path, "old");
  const auto removed = ReadSwapped(kStateFile, [&] { ASSERT_EQ(::unlink(path.c_str()), 0); });
  ASSERT_TRUE(removed) << removed.error().Message();
  EXPECT_FALSE(removed->has_value());

  const std::string elsewhere = root_ + "/elsewhere";
  Plant(elsewhere, "{}");
  const struct {
    std::string_view name;
    std::function<void()> swap;
    std::string want;
  } unsafe[] = {
      {"a link",
       [&] {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         ASSERT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
       },
       path + " is not a regular file (links are refused). Replace it with the file itself"},
      {"a file others may read", [&] { Replace(path, "{}", 0644); },
       path + " is not private: others may use it: "},
      {"a file over the limit", [&] { Replace(path, std::string(kStateFile.limit + 1, 'a')); },
       path + " is too large (more than 1024 bytes)"},
  };
  for (const auto& c : unsafe) {
    SCOPED_TRACE(c.name);
    ::unlink(path.c_str());
    Plant(path, "old");
    const auto read = ReadSwapped(kStateFile, c.swap);
    ASSERT_FALSE(read);
    EXPECT_TRUE(read.error().Message().starts_with(c.want)) << read.error().Message();
  }
}

TEST_F(SwappedRead, ASecretFileWithASecondNameIsRefused) {
  MakeFolder();
  const std::string outside = root_ + "/copy-of-the-seed";
  for (const StateFile& file : {kKeyFile, kScreenKeyFile, kProxyFile}) {
    SCOPED_TRACE(file.name);
    const std::string path = layout_.Path(file.name);
    Plant(path, "secret\n");
    ASSERT_EQ(::link(path.c_str(), outside.c_str()), 0);
    const auto read = layout_.Read(file);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().Message(), TooManyLinksText(path));
    // The folder's check applies the same rule, and says what to do.
    const auto checked = layout_.Check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().Message(), TooManyLinksText(path));
    // Planted between the check and the open, it is refused all the same.
    ASSERT_EQ(::unlink(outside.c_str()), 0);
    const auto swapped =
        ReadSwapped(file, [&] { ASSERT_EQ(::link(path.c_str(), outside.c_str()), 0); });
    ASSERT_FALSE(swapped);
    ASSERT_EQ(::unlink(outside.c_str()), 0);
    ASSERT_TRUE(layout_.Read(file)) << "one link again";
  }
  // A file without a secret may have more names.
  Plant(layout_.Path("config.json"), "{}");
  ASSERT_EQ(::link(layout_.Path("config.json").c_str(), outside.c_str()), 0);
  EXPECT_TRUE(layout_.Read(kConfigFile));
  EXPECT_TRUE(layout_.Check());
}

// A writer killed between making the second name and removing the first left the file under
// both; the temporary name goes, and the file is read. Any other second name is refused.
TEST_F(StateFolderTest, ATemporaryNameOfASecretFileItselfIsTakenAway) {
  MakeFolder();
  const std::string path = layout_.Path("device.key");
  const std::string temp = layout_.Path(".device.key.tmp-4711");
  const std::function<bool()> readers[] = {
      [&] { return static_cast<bool>(LoadKey(layout_)); },
      [&] { return static_cast<bool>(layout_.Check()); },
  };
  for (const auto& read : readers) {
    Plant(path, std::string(43, 'A') + "\n");
    ASSERT_EQ(::link(path.c_str(), temp.c_str()), 0);
    EXPECT_TRUE(read());
    EXPECT_FALSE(std::filesystem::exists(temp));
    EXPECT_EQ(std::filesystem::hard_link_count(path), 1u);
  }

  const std::string others[] = {
      root_ + "/.device.key.tmp-4711", layout_.Path(".device.key.tmp-47x"),
      layout_.Path(".screen.key.tmp-4711"), layout_.Path("device.key.tmp-4711")};
  for (const std::string& other : others) {
    SCOPED_TRACE(other);
    ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
    const auto loaded = LoadKey(layout_);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().Message(), TooManyLinksText(path));
    EXPECT_FALSE(layout_.Check());
    EXPECT_TRUE(std::filesystem::exists(other));
    ASSERT_EQ(::unlink(other.c_str()), 0);
  }
  // A temporary of the pattern that is another file is no name of the key.
  Plant(temp, "another seed");
  ASSERT_EQ(::link(path.c_str(), others[0].c_str()), 0);
  EXPECT_FALSE(LoadKey(layout_));
  EXPECT_TRUE(std::filesystem::exists(temp));
}

TEST_F(StateFolderTest, AWriteThatTookEffectSucceedsWhenTheFolderCannotBeFlushed) {
  MakeFolder();
  int flushes = 0;
  const fs::ScopedHooks hooks({.before_open = nullptr,
                               .sync_dir =
                                   [&](const std::string&) {
                                     ++flushes;
                                     return base::Result<void>(
                                         base::Fail(base::Error("sync: input/output error")));
                                   },
                               .after_step = nullptr,
                               .no_unnamed_files = false});
  EXPECT_TRUE(layout_.Write(kConfigFile, std::string_view("{}")));
  EXPECT_EQ(Contents(layout_.Path("config.json")), "{}");
  const auto created = CreateKey(layout_);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_TRUE(LoadKey(layout_));
  EXPECT_EQ(flushes, 2);
}

TEST_F(StateFolderTest, StaleTemporariesOfAFileGoWhenItIsWrittenOrDeleted) {
  MakeFolder();
  const auto plant = [&](const std::string& name, std::chrono::minutes age) {
    const std::string path = layout_.Path(name);
    Plant(path, "left by a killed writer");
    const auto when = std::chrono::system_clock::now() - age;
    const timespec times[2] = {{std::chrono::system_clock::to_time_t(when), 0},
                               {std::chrono::system_clock::to_time_t(when), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  const std::vector<std::string> others = {".config.json.tmp-",      ".config.json.tmp-12x",
                                           "config.json.tmp-12",     ".state.json.tmp-12",
                                           ".config.jsonx.tmp-12",   ".device.key.tmp-12",
                                           ".config.json.tmp-12.bak"};
  for (const auto& name : others) plant(name, std::chrono::minutes(60));
  plant(".config.json.tmp-1234", std::chrono::minutes(60));
  plant(".config.json.tmp-99", std::chrono::minutes(60));
  plant(".config.json.tmp-5678", std::chrono::minutes(0));  // a writer at work now

  ASSERT_TRUE(layout_.Write(kConfigFile, std::string_view("{}")));
  std::vector<std::string> left = TempFiles();
  std::ranges::sort(left);
  std::vector<std::string> want = others;
  want.push_back(".config.json.tmp-5678");
  std::ranges::sort(want);
  EXPECT_EQ(left, want);

  // A killed key creation leaves the seed behind; deleting the key takes it, whatever its age.
  plant(".device.key.tmp-77", std::chrono::minutes(0));
  ASSERT_TRUE(CreateKey(layout_));
  ASSERT_TRUE(DeleteKey(layout_));
  for (const auto& name : TempFiles()) EXPECT_FALSE(name.starts_with(".device.key.tmp-")) << name;
  EXPECT_TRUE(std::filesystem::exists(layout_.Path(".state.json.tmp-12")));
}

}  // namespace
}  // namespace velmora::store
