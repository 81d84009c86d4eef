#include "internal/store/config.h"

#include <gtest/gtest.h>

#include "internal/store/causes.h"
#include "internal/store/test_folder.h"

namespace velmora::store {
namespace {

constexpr char kDevice[] = "d_abcdefghijklmnopqrstuA";

TEST(ParseConfig, Rules) {
  const struct {
    std::string text;
    std::string want;  // "" when it is read
  } cases[] = {
      {R"({"server":"https://a.example","target":"127.0.0.1:5900"})", ""},
      {"{\"server\":\"https://a.example\",\"target\":\"127.0.0.1:5900\"}\n\n  \t\r\n", ""},
      {R"({"server":null,"target":"127.0.0.1:5900"})", "config.json has no \"server\" setting"},
      {R"({"target":"127.0.0.1:5900"})", "config.json has no \"server\" setting"},
      {R"({"server":"https://a.example"})", "config.json has no \"target\" setting"},
      {R"({"server":"https://A.example","target":"127.0.0.1:5900"})",
       "the server in config.json must be written as https://a.example"},
      {R"({"server":"https://a.example/","target":"127.0.0.1:5900"})",
       "the server in config.json must be written as https://a.example"},
      {R"({"server":"ftp://a","target":"127.0.0.1:5900"})",
       "the server in config.json is refused: the server address must start with https:// "
       "(http:// is allowed only for localhost)"},
      {R"({"server":"https://a.example","target":"LOCALHOST:5900"})",
       "the target in config.json must be written as localhost:5900"},
      {R"({"server":"https://a.example","target":"10.0.0.1:5900"})",
       "the target in config.json is refused: the target must be 127.0.0.1, ::1 or localhost: "
       "the connector reaches the screen server on this computer only"},
      {R"({"server":"https://a.example","target":"127.0.0.1:5900"}{})",
       "config.json has text after the settings"},
      {R"({"server":"https://a.example","target":"127.0.0.1:5900","screen":"Own"})",
       "the screen setting in config.json is not a name"},
      {R"({"server":"https://a.example","target":"127.0.0.1:5900","screen":"abcdefghijklmnopqrstu"})",
       "the screen setting in config.json is not a name"},
      {R"({"server":"https://a.example","target":"127.0.0.1:5900","device_id":"d_short"})",
       "the device id in config.json is not a device id"},
      {std::string(16385, ' '), "config.json is larger than 16384 bytes"},
  };
  for (const auto& c : cases) {
    const auto got = ParseConfig(c.text);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.text;
  }
}

TEST(ParseConfig, JSONFaultsAreNotValid) {
  for (const char* text : {
           R"({"server":"https://a.example","target":"127.0.0.1:5900","extra":1})",
           R"({"server":"https://a.example","target":"127.0.0.1:5900","paused":"yes"})",
           R"({"server":"https://a.example",)",
           R"([])",
           "",
       }) {
    const auto got = ParseConfig(text);
    ASSERT_FALSE(got) << text;
    EXPECT_TRUE(got.error().Message().starts_with("config.json is not valid: "))
        << got.error().Message();
  }
}

TEST(ParseConfig, KeysFoldCaseAndTheLastRepeatCounts) {
  const auto got = ParseConfig(
      R"({"SERVER":"https://x.example","Server":"https://a.example","target":"[::1]:5900",)"
      R"("Paused":true,"Off":true,"Device_ID":"d_abcdefghijklmnopqrstuA","screen":"own-1"})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->Server, "https://a.example");
  EXPECT_EQ(got->Target, "[::1]:5900");
  EXPECT_TRUE(got->Paused);
  EXPECT_TRUE(got->Off);
  EXPECT_EQ(got->DeviceID, kDevice);
  EXPECT_EQ(got->Screen, "own-1");
}

TEST(EncodeConfig, ExactBytes) {
  Config linked;
  linked.Server = "https://a.example";
  linked.Target = "127.0.0.1:5900";
  linked.DeviceID = kDevice;
  EXPECT_EQ(EncodeConfig(linked),
            "{\n  \"server\": \"https://a.example\",\n  \"target\": \"127.0.0.1:5900\",\n"
            "  \"device_id\": \"d_abcdefghijklmnopqrstuA\",\n  \"paused\": false\n}\n");
  Config fresh;
  fresh.Server = "http://localhost:8080/p&q";
  fresh.Target = "localhost:5901";
  fresh.Paused = true;
  fresh.Off = true;
  fresh.Screen = "own";
  EXPECT_EQ(
      EncodeConfig(fresh),
      "{\n  \"server\": \"http://localhost:8080/p\\u0026q\",\n  \"target\": "
      "\"localhost:5901\",\n  \"paused\": true,\n  \"off\": true,\n  \"screen\": \"own\"\n}\n");
}

TEST(EncodeRunState, ExactBytes) {
  EXPECT_EQ(
      EncodeRunState(
          {.Link = "offline", .DeviceID = kDevice, .LastError = "no_answer", .Since = 1700000000}),
      "{\"link\":\"offline\",\"device_id\":\"d_abcdefghijklmnopqrstuA\",\"last_error\":"
      "\"no_answer\",\"since\":1700000000}\n");
  EXPECT_EQ(EncodeRunState({.Link = "stopped", .DeviceID = "", .LastError = "", .Since = -5}),
            "{\"link\":\"stopped\",\"since\":-5}\n");
}

class SettingsFiles : public testing::StateFolderTest {};

TEST_F(SettingsFiles, SaveWritesTheBytesAndLoadReadsThemBack) {
  MakeFolder();
  EXPECT_FALSE(*LoadConfig(layout_));
  Config c;
  c.Server = "https://a.example:8443/base";
  c.Target = "127.0.0.1:5900";
  c.Off = true;
  ASSERT_TRUE(SaveConfig(layout_, c));
  EXPECT_EQ(Contents(layout_.Path("config.json")), EncodeConfig(c));
  const auto loaded = LoadConfig(layout_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, c);
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SettingsFiles, RefusedSaveKeepsTheOldFile) {
  MakeFolder();
  Config good;
  good.Server = "https://a.example";
  good.Target = "127.0.0.1:5900";
  ASSERT_TRUE(SaveConfig(layout_, good));
  const std::string before = Contents(layout_.Path("config.json"));
  for (auto change :
       {+[](Config& c) { c.Server = "https://A.example"; },
        +[](Config& c) { c.Target = "localhost:05900"; }, +[](Config& c) { c.Screen = "Bad Name"; },
        +[](Config& c) { c.DeviceID = "not-a-device"; }}) {
    Config bad = good;
    change(bad);
    EXPECT_FALSE(SaveConfig(layout_, bad));
    EXPECT_EQ(Contents(layout_.Path("config.json")), before);
  }
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(SettingsFiles, NoFolderIsNotSetUp) {
  Config c;
  c.Server = "https://a.example";
  c.Target = "127.0.0.1:5900";
  const auto saved = SaveConfig(layout_, c);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(Is(saved.error(), ErrNotSetUp));
  EXPECT_TRUE(
      Is(SaveRunState(layout_, {.Link = "connected", .DeviceID = "", .LastError = "", .Since = 1})
             .error(),
         ErrNotSetUp));
}

TEST_F(SettingsFiles, DamagedConfigStaysAsItIs) {
  MakeFolder();
  const std::string damaged = R"({"server":"https://a.example/","target":"127.0.0.1:5900"})";
  Plant(layout_.Path("config.json"), damaged);
  const auto loaded = LoadConfig(layout_);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(),
            "the server in config.json must be written as https://a.example");
  EXPECT_EQ(Contents(layout_.Path("config.json")), damaged);
}

TEST_F(SettingsFiles, RunStateRules) {
  MakeFolder();
  const auto refused =
      SaveRunState(layout_, {.Link = "linked", .DeviceID = "", .LastError = "", .Since = 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "unknown link state");
  EXPECT_FALSE(std::filesystem::exists(layout_.Path("state.json")));
  EXPECT_EQ(
      SaveRunState(layout_, {.Link = "offline", .DeviceID = "d_x", .LastError = "", .Since = 1})
          .error()
          .Message(),
      "bad device id");
  EXPECT_EQ(
      SaveRunState(layout_, {.Link = "offline", .DeviceID = "", .LastError = "oops", .Since = 1})
          .error()
          .Message(),
      "unknown cause");

  const RunState state{.Link = "connected", .DeviceID = kDevice, .LastError = "", .Since = 42};
  ASSERT_TRUE(SaveRunState(layout_, state));
  EXPECT_EQ(Contents(layout_.Path("state.json")), EncodeRunState(state));
  EXPECT_EQ(**LoadRunState(layout_), state);

  const struct {
    const char* text;
    bool damaged;
  } files[] = {
      {R"({"link":"offline","since":3} and then anything {)", false},
      {R"({"LINK":"offline","Since":3})", false},
      {R"({"link":"offline","since":3,"extra":1})", true},
      {R"({"link":"offline","since":"3"})", true},
      {R"({"link":"offline","last_error":"nope","since":3})", true},
      {R"({"link":"linked","since":3})", true},
      {R"({"link":"offline")", true},
  };
  for (const auto& f : files) {
    Plant(layout_.Path("state.json"), f.text);
    const auto loaded = LoadRunState(layout_);
    if (f.damaged) {
      ASSERT_FALSE(loaded) << f.text;
      EXPECT_EQ(loaded.error().Message(), "state.json is damaged");
    } else {
      ASSERT_TRUE(loaded && *loaded) << f.text;
      EXPECT_EQ((*loaded)->Link, "offline");
      EXPECT_EQ((*loaded)->Since, 3);
    }
  }
}

TEST(Causes, SentencesAndWords) {
  for (const char* word :
       {"unreachable", "certificate", "unauthorized", "refused", "rate_limited", "server_error",
        "redirect", "protocol_violation", "connection_lost", "no_answer", "path_silent", "replaced",
        "closed_by_server", "revoked", "update_needed", "no_screen_password", "local_problem"}) {
    EXPECT_TRUE(KnownCause(word)) << word;
    EXPECT_NE(CauseSentence(word), "Unknown.") << word;
  }
  EXPECT_EQ(CauseSentence("no_answer"), "The server stopped answering.");
  EXPECT_EQ(CauseSentence("linked"), "Unknown.");
  EXPECT_EQ(CauseSentence(""), "Unknown.");
  EXPECT_FALSE(KnownCause("Unreachable"));
}

}  // namespace
}  // namespace velmora::store
