// status in text and JSON, and pause, resume, on and off, on a state folder of the test's own.
#include "cmd/velmora-connect/status.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "cmd/velmora-connect/switch_command.h"
#include "internal/store/config.h"
#include "internal/store/key.h"
#include "internal/store/secrets.h"

namespace velmora::connect {
namespace {

constexpr std::string_view kDevice = "d_abcdefghijklmnopqrstuA";

class CommandFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // Characters every --json output escapes, in the folder's name so they reach the texts.
    std::string root = ::testing::TempDir() + "velmora-status-<&>\u2028-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    root_ = root;
    a_.layout.Dir = root_ + "/velmora-connect";
    out_.str("");
    err_.str("");
    a_.out = &out_;
    a_.errOut = &err_;
    a_.isRoot = true;
    a_.version = "1.75.0";
    a_.serviceStatus = [](std::ostream& out) -> base::Result<void> {
      out << "service: running\n";
      return {};
    };
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  void Install() { ASSERT_TRUE(a_.layout.CreatePrivateDir()); }
  void Configure(std::string device = "", bool paused = false, bool off = false) {
    store::Config config;
    config.Server = "https://link.example";
    config.Target = "127.0.0.1:5900";
    config.DeviceID = std::move(device);
    config.Paused = paused;
    config.Off = off;
    ASSERT_TRUE(store::SaveConfig(a_.layout, config));
  }
  void Link(bool paused = false, std::string link = "connected") {
    Install();
    Configure(std::string(kDevice), paused);
    auto made = store::CreateKey(a_.layout);
    ASSERT_TRUE(made);
    fingerprint_ = *made;
    ASSERT_TRUE(store::SaveRunState(a_.layout, {std::move(link), std::string(kDevice), "", 1}));
  }
  store::Config Config() const {
    auto loaded = store::LoadConfig(a_.layout);
    return loaded && *loaded ? **loaded : store::Config{};
  }
  int Status(Args args = {}) {
    out_.str("");
    err_.str("");
    return status(std::move(args), a_);
  }

  std::string root_;
  std::string fingerprint_;
  std::ostringstream out_, err_;
  app a_;
};

TEST_F(CommandFolder, StatusOfAComputerNeverInstalled) {
  EXPECT_EQ(Status(), 0);
  const store::State state = store::Inspect(a_.layout, "");
  EXPECT_EQ(out_.str(),
            "velmora-connect 1.75.0 (windows/amd64), protocol 1\n"
            "service: running\n"
            "server:  none (this build has no default server)\n"
            "target:  127.0.0.1:5900\n"
            "proxy:   none set (the environment's HTTPS_PROXY or ALL_PROXY is used if the "
            "service has one)\n"
            "key:     none (the computer is not set up)\n"
            "link:    not linked\n"
            "next:    " +
                state.NextStep + "\n");
  EXPECT_EQ(err_.str(), "");

  EXPECT_EQ(Status({"--json"}), 0);
  EXPECT_EQ(out_.str(),
            "{\n"
            "  \"version\": \"1.75.0\",\n"
            "  \"protocol\": 1,\n"
            "  \"os\": \"windows\",\n"
            "  \"arch\": \"amd64\",\n"
            "  \"not_set_up\": true,\n"
            "  \"server\": \"\",\n"
            "  \"server_source\": \"\",\n"
            "  \"target\": \"127.0.0.1:5900\",\n"
            "  \"linked\": false,\n"
            "  \"paused\": false,\n"
            "  \"next_step\": " +
                json::Quote(state.NextStep) + "\n}\n");
}

TEST_F(CommandFolder, StatusOfALinkedPausedComputer) {
  Link(true);
  ASSERT_TRUE(store::SaveProxy(a_.layout, "http://user:secret@proxy.example:3128"));
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(out_.str(),
            "velmora-connect 1.75.0 (windows/amd64), protocol 1\n"
            "service: running\n"
            "switch:  paused (connected; the screen cannot be opened)\n"
            "server:  https://link.example (set on this computer)\n"
            "target:  127.0.0.1:5900\n"
            "proxy:   http://proxy.example:3128 (set with proxy set)\n"
            "key:     present, fingerprint " +
                fingerprint_ +
                "\n"
                "link:    linked, device d_abcdefghijklmnopqrstuA\n"
                "connection: paused (connected; the screen cannot be opened)\n"
                "next:    Linked to https://link.example. Nothing to do.\n");

  EXPECT_EQ(Status({"--json"}), 0);
  EXPECT_EQ(out_.str(),
            "{\n"
            "  \"version\": \"1.75.0\",\n"
            "  \"protocol\": 1,\n"
            "  \"os\": \"windows\",\n"
            "  \"arch\": \"amd64\",\n"
            "  \"switch\": \"paused\",\n"
            "  \"proxy\": \"http://proxy.example:3128\",\n"
            "  \"not_set_up\": false,\n"
            "  \"server\": \"https://link.example\",\n"
            "  \"server_source\": \"set on this computer\",\n"
            "  \"target\": \"127.0.0.1:5900\",\n"
            "  \"linked\": true,\n"
            "  \"device_id\": \"d_abcdefghijklmnopqrstuA\",\n"
            "  \"key_fingerprint\": \"" +
                fingerprint_ +
                "\",\n"
                "  \"paused\": true,\n"
                "  \"connection\": \"connected\",\n"
                "  \"next_step\": \"Linked to https://link.example. Nothing to do.\"\n"
                "}\n");
  EXPECT_EQ(out_.str().find("secret"), std::string::npos);
}

// A config.json that is no file: the problem in both forms (its text names the folder, whose name
// holds the characters every JSON output escapes), exit code 1, no connection line.
TEST_F(CommandFolder, StatusOfADamagedFolder) {
  Install();
  std::filesystem::create_directory(a_.layout.Path("config.json"));
  EXPECT_EQ(Status(), 1);
  EXPECT_NE(out_.str().find("\nproblem: "), std::string::npos) << out_.str();
  EXPECT_EQ(out_.str().find("connection:"), std::string::npos);
  EXPECT_EQ(out_.str().find("switch:"), std::string::npos);

  EXPECT_EQ(Status({"--json"}), 1);
  const std::string text = out_.str();
  EXPECT_NE(text.find("\n  \"problem\": \""), std::string::npos) << text;
  EXPECT_EQ(text.find('<'), std::string::npos) << text;
  EXPECT_EQ(text.find('&'), std::string::npos);
  EXPECT_EQ(text.find("\u2028"), std::string::npos);
  EXPECT_NE(text.find("velmora-status-\\u003c\\u0026\\u003e\\u2028-"), std::string::npos) << text;
  EXPECT_EQ(text.find("\"switch\""), std::string::npos);
}

TEST_F(CommandFolder, StatusOptionsAndTheServiceHook) {
  Link();
  EXPECT_EQ(Status({"-h"}), 2);
  EXPECT_NE(err_.str().find("print the state as JSON"), std::string::npos);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(Status({"--bogus"}), 2);
  EXPECT_EQ(Status({"--json=maybe"}), 2);
  EXPECT_NE(err_.str().find("invalid boolean value \"maybe\" for -json"), std::string::npos);
  EXPECT_EQ(Status({"plain", "--json"}), 0);
  EXPECT_TRUE(out_.str().starts_with("velmora-connect 1.75.0")) << out_.str();
  EXPECT_EQ(Status({"--json", "plain"}), 0);
  EXPECT_TRUE(out_.str().starts_with("{\n")) << out_.str();
  EXPECT_EQ(Status({"-json=false"}), 0);
  EXPECT_TRUE(out_.str().starts_with("velmora-connect"));

  // Standard output closed: the JSON form says so and fails.
  out_.setstate(std::ios::badbit);
  EXPECT_EQ(status({"--json"}, a_), 1);
  EXPECT_EQ(err_.str(), "error: the output could not be written\n");
  out_.clear();

  a_.serviceStatus = [](std::ostream&) -> base::Result<void> {
    return base::Fail(base::Error("Access is denied."));
  };
  EXPECT_EQ(Status(), 0);
  EXPECT_EQ(err_.str(), "error: Access is denied.\n");
  EXPECT_NE(out_.str().find("connection: connected\n"), std::string::npos);
}

// A proxy.url that cannot be read is shown to an administrator only, and never in JSON.
TEST_F(CommandFolder, UnreadableProxy) {
  Link();
  std::filesystem::create_directory(a_.layout.Path("proxy.url"));
  a_.isRoot = false;
  Status();
  EXPECT_EQ(out_.str().find("proxy:"), std::string::npos) << out_.str();
  a_.isRoot = true;
  Status();
  EXPECT_NE(out_.str().find("proxy:   "), std::string::npos);
  EXPECT_EQ(out_.str().find("proxy:   none set"), std::string::npos);
  Status({"--json"});
  EXPECT_EQ(out_.str().find("\"proxy\""), std::string::npos);
}

TEST(ConnectionWord, FirstMatchWins) {
  struct Case {
    bool linked, paused, off;
    std::string connection, want;
  };
  const Case cases[] = {
      {true, false, false, "revoked", "removed from the server"},
      {false, false, false, "update_needed", "update needed"},
      {false, true, true, "connected", "not linked"},
      {true, true, true, "connected",
       "turned off on this device (offline; to turn it on, set \"off\" to false in C.json)"},
      {true, true, false, "connected", "paused (connected; the screen cannot be opened)"},
      {true, true, false, "connecting", "paused (offline)"},
      {true, false, false, "connected", "connected"},
      {true, false, false, "connecting", "offline"},
      {true, false, false, "", "offline"},
  };
  for (const Case& c : cases) {
    store::State state;
    state.Linked = c.linked;
    state.Paused = c.paused;
    state.Off = c.off;
    state.Connection = c.connection;
    EXPECT_EQ(connectionWord(state, "C.json"), c.want) << c.connection;
  }
}

TEST_F(CommandFolder, PauseResumeOnOff) {
  struct Case {
    std::string name;
    std::string word;
    Args args;
    bool root;
    std::string folder;  // "none", "empty", "on", "paused", "off"
    int code;
    std::string out, err;
    std::string after;  // the switch afterwards; empty: no config.json
  };
  const std::string paused_lines =
      "Paused. The screen of this computer cannot be opened from the panel, and open sessions\n"
      "are closed within a few seconds. To allow it again, run: velmora-connect resume (in a "
      "terminal opened as administrator)\n";
  const std::string resumed =
      "Resumed. The screen of this computer can be opened from the panel again.\n";
  const Case cases[] = {
      {"pause", "pause", {}, true, "on", 0, paused_lines, "", "paused"},
      {"pause again", "pause", {}, true, "paused", 0, paused_lines, "", "paused"},
      {"resume", "resume", {}, true, "paused", 0, resumed, "", "on"},
      {"resume when on", "resume", {}, true, "on", 0, resumed, "", "on"},
      {"pause with a word",
       "pause",
       {"now"},
       false,
       "on",
       2,
       "",
       "usage: velmora-connect pause\n",
       "on"},
      {"on",
       "on",
       {},
       true,
       "off",
       2,
       "",
       "error: on is for macOS and Linux. To stop the screen from being opened here, use: "
       "velmora-connect pause (in a terminal opened as administrator)\n",
       "off"},
      {"off", "off", {}, false, "on", 2, "", "error: off is for macOS and Linux.", "on"},
      {"on with a word", "on", {"extra"}, true, "on", 2, "", "usage: velmora-connect on\n", "on"},
      {"no rights",
       "resume",
       {},
       false,
       "paused",
       1,
       "",
       "error: resume needs administrator rights. Run: velmora-connect resume (in a terminal "
       "opened as administrator)\n",
       "paused"},
      {"never installed", "pause", {}, true, "none", 1, "", "error: ", ""},
      {"not linked",
       "pause",
       {},
       true,
       "empty",
       1,
       "",
       "error: this computer is not linked yet; there is nothing to change.\n",
       ""},
      {"turned off",
       "pause",
       {},
       true,
       "off",
       1,
       "",
       "error: this computer is turned off, so there is nothing to pause. To turn it on, set "
       "\"off\" to false in CONFIG as an administrator.\n",
       "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    if (c.folder != "none") Install();
    if (c.folder == "on") Configure(std::string(kDevice));
    if (c.folder == "paused") Configure(std::string(kDevice), true);
    if (c.folder == "off") Configure(std::string(kDevice), false, true);
    const auto before = std::filesystem::exists(a_.layout.Path("config.json"))
                            ? std::filesystem::last_write_time(a_.layout.Path("config.json"))
                            : std::filesystem::file_time_type();
    a_.isRoot = c.root;
    Args args{c.word};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const int code = setSwitch(c.word, c.args, a_);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(out_.str(), c.out);
    std::string err = c.err;
    if (const auto at = err.find("CONFIG"); at != std::string::npos) {
      err.replace(at, 6, a_.layout.Path("config.json"));
    }
    EXPECT_TRUE(err_.str().starts_with(err)) << err_.str();
    if (c.after.empty()) {
      EXPECT_FALSE(std::filesystem::exists(a_.layout.Path("config.json")));
    } else {
      const store::Config config = Config();
      EXPECT_EQ(config.Off ? "off" : config.Paused ? "paused" : "on", c.after);
      EXPECT_EQ(config.DeviceID, kDevice);
    }
    // Already in the asked state: config.json is not written.
    if (c.code == 0 && c.folder == c.after) {
      EXPECT_EQ(std::filesystem::last_write_time(a_.layout.Path("config.json")), before);
    }
  }
}

TEST_F(CommandFolder, StatusShowsThePause) {
  Link();
  ASSERT_EQ(pauseCommand({}, a_), 0);
  EXPECT_EQ(Status(), 0);
  EXPECT_NE(out_.str().find("\nswitch:  paused (connected; the screen cannot be opened)\n"),
            std::string::npos);
  EXPECT_EQ(Status({"--json"}), 0);
  EXPECT_NE(out_.str().find("\n  \"switch\": \"paused\",\n"), std::string::npos);
}

}  // namespace
}  // namespace velmora::connect
