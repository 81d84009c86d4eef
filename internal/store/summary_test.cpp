#include "internal/store/summary.h"

#include <gtest/gtest.h>

#include "internal/base/secret.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/test_folder.h"

namespace velmora::store {
namespace {

constexpr char kDevice[] = "d_abcdefghijklmnopqrstuA";
constexpr char kJoin[] =
    "Get a code in the panel (Add my computer), then run: velmora-connect join XXX-XXX-XXX (in a "
    "terminal opened as administrator)";

class Summary : public testing::StateFolderTest {
 protected:
  void Configure(std::string_view device_id) {
    Config c;
    c.Server = "https://link.example";
    c.Target = "[::1]:5900";
    c.DeviceID = std::string(device_id);
    c.Paused = true;
    ASSERT_TRUE(SaveConfig(layout_, c));
  }
  void Key() { ASSERT_TRUE(SaveKey(layout_, base::Secret(std::vector<std::uint8_t>(32, 3)))); }
  void RunState(std::string_view device_id, std::string_view link, std::string_view cause) {
    ASSERT_TRUE(SaveRunState(layout_, {.Link = std::string(link),
                                       .DeviceID = std::string(device_id),
                                       .LastError = std::string(cause),
                                       .Since = 1}));
  }
};

TEST_F(Summary, NoFolder) {
  const State s = Inspect(layout_, "https://default.example");
  EXPECT_TRUE(s.NotSetUp);
  EXPECT_EQ(s.Problem, "");
  EXPECT_EQ(s.Server, "https://default.example");
  EXPECT_EQ(s.ServerSource, "build default");
  EXPECT_EQ(s.NextStep, "Run: velmora-connect install (in a terminal opened as administrator)");
}

TEST_F(Summary, NoDefaultServerAndNoConfig) {
  MakeFolder();
  const State s = Inspect(layout_, "");
  EXPECT_EQ(s.Server, "");
  EXPECT_EQ(s.ServerSource, "");
  EXPECT_EQ(s.Target, "127.0.0.1:5900");
  EXPECT_FALSE(s.Linked);
  EXPECT_EQ(s.NextStep,
            "This build has no default server. Run: velmora-connect server set "
            "https://your.server (in a terminal opened as administrator)");
  EXPECT_EQ(StateJSON(s),
            R"({"not_set_up":false,"server":"","server_source":"","target":"127.0.0.1:5900",)"
            R"("linked":false,"paused":false,"next_step":"This build has no default server. )"
            R"x(Run: velmora-connect server set https://your.server (in a terminal opened as )x"
            R"x(administrator)"})x");
}

TEST_F(Summary, LinkedWithItsConnection) {
  MakeFolder();
  Configure(kDevice);
  Key();
  RunState(kDevice, "offline", "no_answer");
  const State s = Inspect(layout_, "https://default.example");
  EXPECT_TRUE(s.Linked);
  EXPECT_EQ(s.Server, "https://link.example");
  EXPECT_EQ(s.ServerSource, "set on this computer");
  EXPECT_EQ(s.Target, "[::1]:5900");
  EXPECT_TRUE(s.Paused);
  EXPECT_EQ(s.KeyFingerprint.size(), 9u);
  EXPECT_EQ(s.Connection, "offline");
  EXPECT_EQ(s.LastError, "The server stopped answering.");
  EXPECT_EQ(s.NextStep, "Linked to https://link.example. Nothing to do.");
  EXPECT_EQ(StateJSON(s),
            R"({"not_set_up":false,"server":"https://link.example",)"
            R"("server_source":"set on this computer","target":"[::1]:5900","linked":true,)"
            R"("device_id":"d_abcdefghijklmnopqrstuA","key_fingerprint":")" +
                s.KeyFingerprint +
                R"(","paused":true,"connection":"offline",)"
                R"("last_error":"The server stopped answering.",)"
                R"("next_step":"Linked to https://link.example. Nothing to do."})");
}

TEST_F(Summary, DeviceIdWithoutKeyIsNotLinked) {
  MakeFolder();
  Configure(kDevice);
  RunState("d_ABCDEFGHIJKLMNOPQRSTUQ", "connected", "");  // another device's: ignored
  const State s = Inspect(layout_, "");
  EXPECT_FALSE(s.Linked);
  EXPECT_EQ(s.Connection, "");
  EXPECT_EQ(s.NextStep, std::string("Not linked to https://link.example yet. ") + kJoin);
}

TEST_F(Summary, RevokedComputer) {
  MakeFolder();
  Configure(kDevice);
  RunState(kDevice, "revoked", "revoked");
  const State s = Inspect(layout_, "");
  EXPECT_EQ(s.NextStep,
            std::string("This computer was removed from https://link.example and its key was "
                        "deleted. To link it again, get a new code in the panel (Add my "
                        "computer), then run: velmora-connect join XXX-XXX-XXX (in a terminal "
                        "opened as administrator)"));
}

TEST_F(Summary, ProblemsStopTheSummary) {
  MakeFolder();
  Configure(kDevice);
  RunState(kDevice, "connected", "");
  Plant(layout_.Path("device.key"), "not a key\n");
  State s = Inspect(layout_, "");
  EXPECT_TRUE(s.Problem.starts_with(layout_.Path("device.key") + " is damaged")) << s.Problem;
  EXPECT_EQ(s.KeyFingerprint, "");
  EXPECT_EQ(s.DeviceID, kDevice);
  EXPECT_EQ(s.Connection, "connected");
  EXPECT_EQ(s.NextStep, "Fix the problem above, then run the command again.");

  Plant(layout_.Path("config.json"), "{");
  s = Inspect(layout_, "https://default.example");
  EXPECT_TRUE(s.Problem.starts_with("config.json is not valid: ")) << s.Problem;
  EXPECT_EQ(s.Server, "https://default.example");
  EXPECT_EQ(s.NextStep, "Fix the problem above, then run the command again.");

  // A damaged state.json is no problem.
  Configure(kDevice);
  std::filesystem::remove(layout_.Path("device.key"));
  Key();
  Plant(layout_.Path("state.json"), "garbage");
  s = Inspect(layout_, "");
  EXPECT_EQ(s.Problem, "");
  EXPECT_EQ(s.Connection, "");
  EXPECT_TRUE(s.Linked);
}

}  // namespace
}  // namespace velmora::store
