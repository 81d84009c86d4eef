// Writers of the state folder killed between the steps of their write: what they leave must
// read as the old file or the new one, pass the checks, and hold no secret past the next write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/fd_posix.h"
#include "internal/store/fs.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"
#include "internal/store/test_folder.h"

namespace velmora::store {
namespace {

// With unnamed files, and with named temporaries where the file system has none.
class KilledWrite : public testing::StateFolderTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    testing::StateFolderTest::SetUp();
    fs::Hooks hooks;
    hooks.no_unnamed_files = GetParam();
    scoped_.emplace(std::move(hooks));
  }
  void TearDown() override {
    scoped_.reset();
    testing::StateFolderTest::TearDown();
  }

  // Runs write in a child process that is killed with SIGKILL, so that none of the writer's own
  // clean-up runs, right after step number kill_after of its atomic write (never, when none).
  // Returns the names of the steps the child got through.
  std::vector<std::string> Run(const std::function<bool()>& write,
                               std::optional<std::size_t> kill_after) const {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    base::Fd from_child(ends[0]);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      std::size_t done = 0;
      fs::Hooks hooks;
      hooks.no_unnamed_files = GetParam();
      hooks.after_step = [&](std::string_view step) {
        const std::string line = std::string(step) + "\n";
        (void)!::write(ends[1], line.data(), line.size());
        if (kill_after && done++ == *kill_after) ::raise(SIGKILL);
      };
      const fs::ScopedHooks scoped(std::move(hooks));
      ::_exit(write() ? 0 : 1);
    }
    ::close(ends[1]);
    std::string told;
    char buffer[256];
    for (ssize_t n; (n = ::read(from_child.Get(), buffer, sizeof buffer)) > 0;)
      told.append(buffer, n);
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    if (kill_after) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not killed";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write failed";
    }
    std::vector<std::string> steps;
    for (std::size_t at = 0, end; (end = told.find('\n', at)) != std::string::npos; at = end + 1) {
      steps.push_back(told.substr(at, end - at));
    }
    return steps;
  }

  std::vector<std::string> TempsOf(std::string_view name) const {
    std::vector<std::string> found;
    const std::string prefix = "." + std::string(name) + ".tmp-";
    for (const auto& temp : TempFiles()) {
      if (temp.starts_with(prefix)) found.push_back(temp);
    }
    return found;
  }

  std::optional<fs::ScopedHooks> scoped_;
};

TEST_P(KilledWrite, AKilledKeyCreationLeavesOneNameAndNoSeedBehindTheNextCreation) {
  MakeFolder();
  const auto create = [&] { return static_cast<bool>(CreateKey(layout_)); };
  const std::vector<std::string> steps = Run(create, std::nullopt);
  ASSERT_FALSE(steps.empty());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("killed after " + steps[i]);
    ASSERT_TRUE(layout_.Remove(kKeyFile));
    Run(create, i);

    const auto left = LoadKey(layout_);
    EXPECT_TRUE(left || base::Is(left.error(), ErrNoKey)) << left.error().Message();
    const auto checked = layout_.Check();
    EXPECT_TRUE(checked) << checked.error().Message();
    const auto again = CreateKey(layout_);
    if (left) {
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().SameAs(ErrHasKey)) << again.error().Message();
    } else {
      EXPECT_TRUE(again) << again.error().Message();
    }
    EXPECT_TRUE(LoadKey(layout_));
    EXPECT_EQ(TempsOf("device.key"), std::vector<std::string>{});
  }
}

TEST_P(KilledWrite, AKilledSecretReplaceLeavesNoSecretBehindTheNextWrite) {
  MakeFolder();
  const struct {
    std::string_view name;
    std::function<base::Result<void>(std::string_view)> save;
    std::string_view first, second, third;
  } files[] = {
      {"screen.key", [&](std::string_view v) { return SaveScreenPassword(layout_, v); }, "first",
       "second", "third"},
      {"proxy.url", [&](std::string_view v) { return SaveProxy(layout_, v); }, "http://first:3128",
       "http://second:3128", "http://third:3128"},
  };
  for (const auto& file : files) {
    const std::string path = layout_.Path(file.name);
    const auto write_second = [&] { return static_cast<bool>(file.save(file.second)); };
    const std::vector<std::string> steps = Run(write_second, std::nullopt);
    ASSERT_FALSE(steps.empty());
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(std::string(file.name) + " killed after " + steps[i]);
      ASSERT_TRUE(file.save(file.first));
      Run(write_second, i);
      const std::string read = Contents(path);
      EXPECT_TRUE(read == std::string(file.first) + "\n" || read == std::string(file.second) + "\n")
          << read;
      EXPECT_TRUE(layout_.Check());
      ASSERT_TRUE(file.save(file.third));
      EXPECT_EQ(Contents(path), std::string(file.third) + "\n");
      EXPECT_EQ(TempsOf(file.name), std::vector<std::string>{});
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Temporaries, KilledWrite, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Named" : "Unnamed"; });

}  // namespace
}  // namespace velmora::store
