#include "internal/store/config_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "internal/store/config.h"
#include "internal/store/link_change.h"
#include "internal/store/test_folder.h"

namespace velmora::store {
namespace {

using namespace std::chrono_literals;

class ConfigLockTest : public testing::StateFolderTest {
 protected:
  void SetUp() override {
    StateFolderTest::SetUp();
    MakeFolder();
    Config config;
    config.Server = "https://link.example";
    config.Target = "127.0.0.1:5900";
    ASSERT_TRUE(SaveConfig(layout_, config));
  }
  Config Load() const {
    auto loaded = LoadConfig(layout_);
    EXPECT_TRUE(loaded && *loaded);
    return loaded && *loaded ? **loaded : Config{};
  }
};

// Join storing the device id and pause flipping the switch at the same time: the second writer
// waits for the first, reads its change and keeps it.
TEST_F(ConfigLockTest, ConcurrentWritersKeepBothChanges) {
  auto taken = ConfigLock::Take(layout_);
  ASSERT_TRUE(taken);
  std::optional<ConfigLock> first(std::move(*taken));
  Config joined = Load();

  std::atomic<bool> second_read{false};
  auto pause = std::async(std::launch::async, [&] {
    auto lock = ConfigLock::Take(layout_);
    if (!lock) return false;
    Config config = Load();
    second_read = true;
    config.Paused = true;
    return SaveConfig(layout_, config).has_value();
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_read) << "the second writer read while the first held the lock";

  joined.DeviceID = "d_abcdefghijklmnopqrstuA";
  ASSERT_TRUE(SaveConfig(layout_, joined));
  first.reset();
  ASSERT_TRUE(pause.get());

  const Config both = Load();
  EXPECT_EQ(both.DeviceID, "d_abcdefghijklmnopqrstuA");
  EXPECT_TRUE(both.Paused);
}

TEST_F(ConfigLockTest, BusyAfterTheWaitAndFreeOnceReleased) {
  {
    auto held = ConfigLock::Take(layout_);
    ASSERT_TRUE(held);
    auto other = ConfigLock::Take(layout_, 30ms);
    ASSERT_FALSE(other);
    EXPECT_TRUE(base::Is(other.error(), ErrConfigBusy));
    EXPECT_EQ(other.error().Message(),
              "config.json is being changed by another velmora-connect command; run this again "
              "when it has finished");
  }
  EXPECT_TRUE(ConfigLock::Take(layout_, 0ms));
}

// SetServer holds the lock itself: while another writer holds it, SetServer waits and then
// keeps that writer's change.
TEST_F(ConfigLockTest, SetServerWaitsForTheHolder) {
  auto taken = ConfigLock::Take(layout_);
  ASSERT_TRUE(taken);
  std::optional<ConfigLock> held(std::move(*taken));
  Config config = Load();
  auto change = std::async(std::launch::async,
                           [&] { return SetServer(layout_, "https://link.example", {}, ""); });
  EXPECT_EQ(change.wait_for(50ms), std::future_status::timeout);
  config.Paused = true;
  ASSERT_TRUE(SaveConfig(layout_, config));
  held.reset();
  auto changed = change.get();
  ASSERT_TRUE(changed) << changed.error().Message();
  EXPECT_TRUE(Load().Paused);
}

TEST_F(ConfigLockTest, MissingFolderIsAnError) {
  Layout gone;
  gone.Dir = layout_.Dir + "-missing";
  EXPECT_FALSE(ConfigLock::Take(gone, 0ms));
}

}  // namespace
}  // namespace velmora::store
