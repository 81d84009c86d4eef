#include "internal/svcswitch/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/svcswitch/fake_manager.h"
#include "internal/svcswitch/prune.h"
#include "internal/svcswitch/winpath.h"

namespace velmora::svcswitch {
namespace {

using testing::FakeManager;
using testing::FakeService;

const std::string kRoot = "/opt/velmora-connect";
const std::string kA = kRoot + "/versions/1.74.0/velmora-connect.exe";

TEST(Journal, IsWrittenIndentedAndReadBack) {
  const Journal journal{
      .Phase = "stop",
      .Services = {{.Name = "velmora-screen-launcher"},
                   {.Name = "velmora-connect", .Existed = true, .Running = true, .Program = kA}}};
  const std::string text = Marshal(journal);
  EXPECT_EQ(text,
            "{\n"
            "  \"phase\": \"stop\",\n"
            "  \"services\": [\n"
            "    {\n"
            "      \"name\": \"velmora-screen-launcher\",\n"
            "      \"existed\": false,\n"
            "      \"running\": false\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"velmora-connect\",\n"
            "      \"existed\": true,\n"
            "      \"running\": true,\n"
            "      \"program\": \"" +
                kA +
                "\"\n"
                "    }\n"
                "  ]\n"
                "}");
  EXPECT_EQ(ParseJournal(text).value(), journal);
  // Unknown keys are read past.
  EXPECT_EQ(ParseJournal(
                R"({"phase":"secure","by":"x","services":[{"name":"velmora-connect","note":1}]})")
                .value()
                .Phase,
            "secure");
}

TEST(Journal, RefusesWhatNoRecoveryMayActOn) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"phase":"Stop","services":[{"name":"velmora-connect"}]})",
       "the update journal has an unknown phase \"Stop\""},
      {R"({"phase":"stop","services":[]})", "the update journal names no service"},
      {R"({"phase":"stop"})", "the update journal names no service"},
      {R"({"phase":"stop","services":[{"name":"sshd","existed":true,"program":"/usr/sbin/sshd"}]})",
       "the update journal names the service \"sshd\", which is not velmora's"},
      {R"({"phase":"stop","services":[{"name":"velmora-connect"},{"name":"velmora-connect"}]})",
       "the update journal names the service \"velmora-connect\" twice"},
  };
  for (const Case& c : cases) {
    const auto journal = ParseJournal(c.text);
    ASSERT_FALSE(journal) << c.text;
    EXPECT_EQ(journal.error().Message(), c.error);
  }
  for (std::string_view damaged : {"", "{", "[]", R"({"phase":1,"services":[]})",
                                   R"({"phase":"stop","services":[{"existed":"yes"}]})",
                                   R"({"phase":"stop","services":{}})"}) {
    const auto journal = ParseJournal(damaged);
    ASSERT_FALSE(journal) << damaged;
    EXPECT_TRUE(journal.error().Message().starts_with("the update journal is damaged: "))
        << journal.error().Message();
  }
}

TEST(ValidPrograms, AcceptsOnlyProgramsOfThisInstall) {
  struct Case {
    std::string root;
    std::string program;
    bool existed;
    std::string error;  // empty: accepted
  };
  const std::string outside = "which is outside the install folder's versions";
  const std::string not_ours = "which is not a program of this install";
  const Case cases[] = {
      {kRoot, kA, true, ""},
      {kRoot + "/", kA, true, ""},
      {kRoot, kRoot + "/velmora-connect.exe", true, ""},
      {kRoot, kRoot + "/Versions/1.74.0/velmora-connect.exe", true, ""},
      {kRoot, "/OPT/velmora-connect\\versions\\1.74.0\\velmora-connect.exe", true, ""},
      {R"(C:\Program Files\velmora-connect)",
       R"(C:\Program Files\velmora-connect\versions\1.74.0\velmora-connect.exe)", true, ""},
      {kRoot, "", false, ""},
      {kRoot, "/usr/bin/anything", false, ""},  // not existing: never registered
      {kRoot, "", true, "the update journal names \"velmora-connect\" without its program"},
      {kRoot, kRoot + "/versions/1.74.0/../../../tmp/x.exe", true,
       "\"" + kRoot + "/versions/1.74.0/../../../tmp/x.exe\", " + not_ours},
      {kRoot, kRoot + "/versions//x.exe", true, "\"" + kRoot + "/versions//x.exe\", " + not_ours},
      {kRoot, kRoot + "/versions/A/", true, "\"" + kRoot + "/versions/A/\", " + not_ours},
      {kRoot, R"(\\host\share\velmora-connect.exe)", true,
       "\"\\\\\\\\host\\\\share\\\\velmora-connect.exe\", " + not_ours},
      {kRoot, kRoot + "/versions/A/bin/x.exe", true,
       "\"" + kRoot + "/versions/A/bin/x.exe\", " + outside},
      {kRoot, kRoot + "/versions/x.exe", true, "\"" + kRoot + "/versions/x.exe\", " + outside},
      {kRoot, "/tmp/velmora-connect.exe", true, "\"/tmp/velmora-connect.exe\", " + outside},
      {kRoot, "velmora-connect.exe", true, "\"velmora-connect.exe\", " + outside},
  };
  for (const Case& c : cases) {
    const auto ok = ValidPrograms(
        c.root, "stop", {{.Name = "velmora-connect", .Existed = c.existed, .Program = c.program}});
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << c.program << ": " << ok.error().Message();
    } else {
      ASSERT_FALSE(ok) << c.program;
      const std::string want = c.error.starts_with("the update journal")
                                   ? c.error
                                   : "the update journal names " + c.error;
      EXPECT_EQ(ok.error().Message(), want);
    }
  }
}

TEST(PathRule, TheDriveRootAndSegments) {
  EXPECT_FALSE(hasDotOrEmptySegment("/opt/velmora-connect/versions/1.75.0/velmora-connect.exe"));
  EXPECT_FALSE(hasDotOrEmptySegment(R"(C:\Program Files\velmora-connect\velmora-connect.exe)"));
  for (std::string_view bad : {"//opt/x", "/opt//x", "/opt/./x", "/opt/../x", "/opt/x/", "",
                               R"(C:\a\..\b)", R"(\\host\share)"}) {
    EXPECT_TRUE(hasDotOrEmptySegment(bad)) << bad;
  }
  EXPECT_EQ(splitWin(R"(C:\a/b\c.exe)"),
            (std::pair<std::string, std::string>{R"(C:\a/b)", "c.exe"}));
  EXPECT_EQ(splitWin("c.exe"), (std::pair<std::string, std::string>{"", "c.exe"}));
  EXPECT_EQ(cleanPath("/opt//velmora-connect/./versions/../versions/"),
            "/opt/velmora-connect/versions");
  EXPECT_EQ(cleanPath("/../opt"), "/opt");
  EXPECT_TRUE(samePath("/OPT/Velmora-Connect\\versions", "/opt/velmora-connect/versions/"));
  EXPECT_FALSE(samePath("/opt/velmora-connect/versions/a", "/opt/velmora-connect/versions"));
  EXPECT_EQ(trimSeparators("/opt/x//"), "/opt/x");
  EXPECT_EQ(trimSeparators("/"), "/");
}

TEST(Recover, PutsEachNamedServiceBackOrDisablesItForASecurityOutcome) {
  const std::string b = kRoot + "/versions/1.75.0/velmora-connect.exe";
  FakeManager m;
  m.services["velmora-connect"] = {.running = true, .program = b};
  m.services["velmora-screen-launcher"] = {.running = true, .program = "new launcher"};
  const std::vector<JournalService> services = {
      {.Name = "velmora-screen-launcher"},
      {.Name = "velmora-connect", .Existed = true, .Running = true, .Program = kA}};
  std::vector<std::string> checked;
  ASSERT_TRUE(Recover(m, "stop", services, [&](const std::string& program) {
    checked.push_back(program);
    return base::Result<void>{};
  }));
  EXPECT_EQ(checked, std::vector<std::string>{kA});
  EXPECT_FALSE(m.services.contains("velmora-screen-launcher"));
  EXPECT_EQ(m.services["velmora-connect"], (FakeService{.running = true, .program = kA}));

  ASSERT_TRUE(RecoverSecure(m, "secure", services));
  EXPECT_EQ(m.services["velmora-connect"],
            (FakeService{.running = false, .program = kA, .disabled = true}));
}

class FolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root = ::testing::TempDir() + "velmora-prune-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    dir_ = root;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::set<std::string> Names(const std::string& folder) const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
      names.insert(e.path().filename());
    }
    return names;
  }
  std::string dir_;
};

TEST_F(FolderTest, PruneKeepsTheNamedFoldersAndEveryFile) {
  const std::string versions = dir_ + "/versions";
  for (const char* v : {"A", "b", "C"}) {
    std::filesystem::create_directories(versions + "/" + v + "/sub");
    std::ofstream(versions + "/" + v + "/velmora-connect.exe") << v;
  }
  std::ofstream(versions + "/notes.txt") << "stays";
  std::filesystem::create_directory_symlink(versions + "/A", versions + "/link");
  EXPECT_TRUE(Prune(versions, {"a", "B"}).empty());
  EXPECT_EQ(Names(versions), (std::set<std::string>{"A", "b", "link", "notes.txt"}));
  EXPECT_TRUE(Prune(dir_ + "/missing", {}).empty());

  std::ofstream(dir_ + "/velmora-connect.exe") << "loose";
  EXPECT_TRUE(RemoveFiles(dir_, {"velmora-connect.exe", "velmora-screen.exe"}).empty());
  EXPECT_EQ(Names(dir_), (std::set<std::string>{"versions"}));
}

}  // namespace
}  // namespace velmora::svcswitch
