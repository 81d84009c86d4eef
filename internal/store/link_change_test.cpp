#include "internal/store/link_change.h"

#include <gtest/gtest.h>

#include "internal/base/secret.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"
#include "internal/store/test_folder.h"

namespace velmora::store {
namespace {

constexpr char kDevice[] = "d_abcdefghijklmnopqrstuA";
constexpr char kOtherDevice[] = "d_ABCDEFGHIJKLMNOPQRSTUQ";

base::Secret Seed(std::uint8_t fill) { return base::Secret(std::vector<std::uint8_t>(32, fill)); }

class LinkChange : public testing::StateFolderTest {
 protected:
  // A linked computer: config, key, screen password and account file.
  void Link(std::string_view server = "https://old.example") {
    MakeFolder();
    Config c;
    c.Server = std::string(server);
    c.Target = "localhost:5901";
    c.DeviceID = kDevice;
    c.Paused = true;
    c.Screen = "own";
    ASSERT_TRUE(SaveConfig(layout_, c));
    ASSERT_TRUE(SaveKey(layout_, Seed(7)));
    ASSERT_TRUE(SaveScreenPassword(layout_, "pw"));
    Plant(layout_.Path("account.json"), "{}");
  }
  bool Has(std::string_view name) const { return std::filesystem::exists(layout_.Path(name)); }
  Config Loaded() const { return **LoadConfig(layout_); }

  // A stop function that counts its calls and then runs what the test plants in it.
  StopFunc Stop(std::function<base::Result<void>()> then = [] { return base::Result<void>(); }) {
    return [this, then] {
      ++stops_;
      return then();
    };
  }
  int stops_ = 0;
};

TEST_F(LinkChange, SameServerChangesNothing) {
  Link();
  const std::string before = Contents(layout_.Path("config.json"));
  const auto got = SetServer(layout_, " HTTPS://old.example:443/ ", Stop(), "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->server, "https://old.example");
  EXPECT_FALSE(got->changed);
  EXPECT_FALSE(got->had_key);
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(Contents(layout_.Path("config.json")), before);
  EXPECT_TRUE(Has("device.key"));
}

TEST_F(LinkChange, FreshComputerWithTheDefaultServerGetsAConfig) {
  MakeFolder();
  const auto got = SetServer(layout_, "https://default.example", Stop(), "https://default.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->changed);
  EXPECT_EQ(stops_, 0);
  EXPECT_EQ(Contents(layout_.Path("config.json")),
            "{\n  \"server\": \"https://default.example\",\n  \"target\": \"127.0.0.1:5900\",\n"
            "  \"paused\": false\n}\n");
}

TEST_F(LinkChange, LeftoverKeyWithoutConfigIsThrownAway) {
  MakeFolder();
  ASSERT_TRUE(SaveKey(layout_, Seed(1)));
  const auto got = SetServer(layout_, "https://default.example", Stop(), "https://default.example");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->changed);
  EXPECT_TRUE(got->had_key);
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(Has("device.key"));
  EXPECT_EQ(Loaded().Target, "127.0.0.1:5900");
}

TEST_F(LinkChange, NewServerKeepsTheSwitchesAndDropsTheLink) {
  Link();
  const auto got = SetServer(layout_, "https://new.example:8443", Stop(), "");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(got->changed);
  EXPECT_TRUE(got->had_key);
  EXPECT_EQ(stops_, 1);
  EXPECT_FALSE(Has("device.key"));
  EXPECT_FALSE(Has("screen.key"));
  const Config c = Loaded();
  EXPECT_EQ(c.Server, "https://new.example:8443");
  EXPECT_EQ(c.Target, "localhost:5901");
  EXPECT_TRUE(c.Paused);
  EXPECT_EQ(c.Screen, "own");
  EXPECT_EQ(c.DeviceID, "");
}

TEST_F(LinkChange, SetServerFailureStages) {
  const struct {
    const char* name;
    std::function<base::Result<void>(const Layout&)> in_stop;
    const char* prefix;
    bool key_left;
  } stages[] = {
      {"stop fails", [](const Layout&) { return base::Result<void>(base::Fail("busy")); },
       "could not stop the service; nothing was changed: busy", true},
      {"key cannot go",
       [](const Layout& layout) {
         // A non-empty folder in place of the key cannot be removed as a file.
         std::filesystem::remove(layout.Path("device.key"));
         std::filesystem::create_directories(layout.Path("device.key") + "/inner");
         return base::Result<void>();
       },
       "could not delete the old key; the service was stopped and the config is unchanged: ", true},
      {"screen password cannot go",
       [](const Layout& layout) {
         std::filesystem::remove(layout.Path("screen.key"));
         std::filesystem::create_directories(layout.Path("screen.key") + "/inner");
         return base::Result<void>();
       },
       "could not delete the old screen password; the service was stopped and the config is "
       "unchanged: ",
       false},
      {"config cannot be saved",
       [](const Layout& layout) {
         // A folder others may read is no longer private, so nothing is written into it.
         std::filesystem::permissions(layout.Dir, std::filesystem::perms::others_read,
                                      std::filesystem::perm_options::add);
         return base::Result<void>();
       },
       "the old key is deleted but the new server could not be saved; run the command again: ",
       false},
  };
  for (const auto& stage : stages) {
    SCOPED_TRACE(stage.name);
    TearDown();
    SetUp();
    Link();
    const std::string before = Contents(layout_.Path("config.json"));
    const auto got =
        SetServer(layout_, "https://new.example", Stop([&] { return stage.in_stop(layout_); }), "");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Message().starts_with(stage.prefix)) << got.error().Message();
    EXPECT_EQ(Contents(layout_.Path("config.json")), before);
    EXPECT_EQ(Has("device.key"), stage.key_left);
  }
}

TEST_F(LinkChange, SetServerRefusesBadAddressesBeforeAnything) {
  Link();
  const auto got = SetServer(layout_, "http://old.example", Stop(), "");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(),
            "http:// is allowed only for localhost, 127.0.0.1 and [::1]; use https:// for any "
            "other server");
  EXPECT_EQ(stops_, 0);
  const auto not_set_up = SetServer(Layout{.Dir = root_ + "/none", .Owner = {}, .LockDir = ""},
                                    "https://a.example", Stop(), "");
  EXPECT_TRUE(Is(not_set_up.error(), ErrNotSetUp));
}

TEST_F(LinkChange, UnlinkForgetsTheSameLink) {
  Link();
  const auto got = Unlink(layout_, kDevice, Seed(7).Bytes());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(*got);
  EXPECT_FALSE(Has("device.key"));
  EXPECT_FALSE(Has("screen.key"));
  EXPECT_FALSE(Has("account.json"));
  const Config c = Loaded();
  EXPECT_EQ(c.DeviceID, "");
  EXPECT_EQ(c.Server, "https://old.example");
  EXPECT_TRUE(c.Paused);
  // Nothing linked any more: nothing to do.
  EXPECT_FALSE(*Unlink(layout_, kDevice, {}));
}

TEST_F(LinkChange, UnlinkWithoutAReadableKeyStillForgets) {
  for (const bool damaged : {false, true}) {
    SCOPED_TRACE(damaged ? "damaged key" : "no key");
    TearDown();
    SetUp();
    Link();
    ASSERT_TRUE(DeleteKey(layout_));
    if (damaged) Plant(layout_.Path("device.key"), "not a key\n");
    const auto got = Unlink(layout_, kDevice, Seed(7).Bytes());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_TRUE(*got);
    EXPECT_FALSE(Has("device.key"));
    EXPECT_EQ(Loaded().DeviceID, "");
  }
}

TEST_F(LinkChange, DamagedConfigIsLeftAsItIs) {
  Link();
  const std::string damaged = R"({"server":"https://old.example/","target":"127.0.0.1:5900"})";
  Plant(layout_.Path("config.json"), damaged);
  const std::string want = "the server in config.json must be written as https://old.example";
  const auto set = SetServer(layout_, "https://new.example", Stop(), "");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().Message(), want);
  EXPECT_EQ(stops_, 0);
  const auto unlinked = Unlink(layout_, kDevice, Seed(7).Bytes());
  ASSERT_FALSE(unlinked);
  EXPECT_EQ(unlinked.error().Message(), want);
  EXPECT_EQ(Contents(layout_.Path("config.json")), damaged);
  EXPECT_TRUE(Has("device.key"));
  EXPECT_TRUE(Has("screen.key"));
  EXPECT_TRUE(Has("account.json"));
}

TEST_F(LinkChange, UnlinkFailureAfterTheKeyKeepsTheConfig) {
  Link();
  const std::string before = Contents(layout_.Path("config.json"));
  // A non-empty folder in place of account.json cannot be removed as a file.
  std::filesystem::remove(layout_.Path("account.json"));
  std::filesystem::create_directories(layout_.Path("account.json") + "/inner");
  const auto got = Unlink(layout_, kDevice, Seed(7).Bytes());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().Message().find(layout_.Path("account.json")), std::string::npos)
      << got.error().Message();
  EXPECT_FALSE(Has("device.key"));
  EXPECT_EQ(Contents(layout_.Path("config.json")), before);
}

TEST_F(LinkChange, UnlinkKeepsANewerLink) {
  const struct {
    const char* name;
    const char* device;
    std::uint8_t seed;
  } cases[] = {
      {"another device id", kOtherDevice, 7},
      {"another key", kDevice, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Link();
    const std::string config = Contents(layout_.Path("config.json"));
    const std::string key = Contents(layout_.Path("device.key"));
    const auto got = Unlink(layout_, c.device, Seed(c.seed).Bytes());
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), ErrLinkedAgain));
    EXPECT_EQ(Contents(layout_.Path("config.json")), config);
    EXPECT_EQ(Contents(layout_.Path("device.key")), key);
    EXPECT_TRUE(Has("screen.key"));
    EXPECT_TRUE(Has("account.json"));
  }
}

TEST_F(LinkChange, UnlinkOnAComputerNeverLinked) {
  EXPECT_TRUE(Is(Unlink(layout_, kDevice, {}).error(), ErrNotSetUp));
  MakeFolder();
  EXPECT_FALSE(*Unlink(layout_, kDevice, {}));
}

}  // namespace
}  // namespace velmora::store
