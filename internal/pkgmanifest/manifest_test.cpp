#include "internal/pkgmanifest/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmora::pkgmanifest {
namespace {

std::string Sha(std::string_view content);

class PackageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string root = ::testing::TempDir() + "velmora-pkg-XXXXXX";
    ASSERT_NE(::mkdtemp(root.data()), nullptr);
    dir_ = root;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void Put(const std::string& name, std::string_view content) const {
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
  }
  // Each program with its content "<name>\n", and the manifest built from sep and case.
  void Package(std::initializer_list<std::string_view> names, std::string_view sep = "  ",
               std::string_view head = "", bool upper = false) const {
    std::string manifest(head);
    for (std::string_view name : names) {
      const std::string content = std::string(name) + "\n";
      Put(std::string(name), content);
      std::string sum = Sha(content);
      if (upper) {
        for (char& c : sum) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      manifest += sum + std::string(sep) + std::string(name) + "\r\n";
    }
    Put(std::string(kManifestName), manifest);
  }

  std::string dir_;
};

// A file of its own: the cases run as processes side by side.
std::string Sha(std::string_view content) {
  std::string path = ::testing::TempDir() + "velmora-pkg-sum-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return "";
  ::close(fd);
  std::ofstream(path, std::ios::binary) << content;
  auto sum = sumFile(path);
  std::filesystem::remove(path);
  return sum.value();
}

TEST(SumFile, IsTheSha256InLowerCaseHex) {
  std::string path = ::testing::TempDir() + "velmora-pkg-known-XXXXXX";
  const int fd = ::mkstemp(path.data());
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << "abc";
  EXPECT_EQ(sumFile(path).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  std::filesystem::remove(path);
}

TEST_F(PackageTest, VerifiesAPackageInEitherFormAndCase) {
  struct Case {
    std::string_view sep;
    bool upper;
  };
  for (const Case c : {Case{"  ", false}, Case{" *", false}, Case{"  ", true}}) {
    Package({kConnectorProgram, kHelperProgram, kLauncherProgram}, c.sep,
            std::string(kReleaseMarker) + "\n# built\n\n", c.upper);
    const auto carries = Verify(dir_);
    ASSERT_TRUE(carries) << c.sep << ": " << carries.error().Message();
    EXPECT_EQ(*carries, (Carries{.Helper = true, .Launcher = true}));
  }
  // Only the connector: neither optional program, unless the manifest says it is a release.
  Package({kConnectorProgram});
  EXPECT_EQ(Verify(dir_).value(), Carries{});
  Package({kConnectorProgram}, "  ", std::string(kReleaseMarker) + "\n");
  EXPECT_EQ(Verify(dir_).error().Message(),
            "a release package must carry the screen helper and the screen launcher");
  // The marker counts only at the very first byte.
  Package({kConnectorProgram}, "  ", "\n" + std::string(kReleaseMarker) + "\n");
  EXPECT_TRUE(Verify(dir_));
}

TEST_F(PackageTest, RefusesWhatDoesNotMatch) {
  Package({kConnectorProgram, kHelperProgram});
  Put(std::string(kLauncherProgram), "present, but not named\n");
  EXPECT_EQ(Verify(dir_).error().Message(),
            "the screen helper and the screen launcher must be in the package together, or not "
            "at all");

  Package({kConnectorProgram, "extra.dll"});
  Put("extra.dll", "changed\n");
  EXPECT_EQ(Verify(dir_).error().Message(),
            "extra.dll does not match the package's manifest (it was changed or only partly "
            "copied)");

  Package({"other.exe"});
  EXPECT_EQ(Verify(dir_).error().Message(), "the manifest does not name velmora-connect.exe");

  Package({kConnectorProgram});
  std::filesystem::remove(dir_ + "/" + std::string(kConnectorProgram));
  const std::string missing = Verify(dir_).error().Message();
  EXPECT_TRUE(missing.starts_with("velmora-connect.exe: missing: ")) << missing;
  EXPECT_NE(missing.find("No such file or directory"), std::string::npos) << missing;

  std::filesystem::remove(dir_ + "/" + std::string(kManifestName));
  EXPECT_EQ(Verify(dir_).error().Message(), "the package in " + dir_ +
                                                " has no manifest (manifest.sha256): open " + dir_ +
                                                "/manifest.sha256: No such file or directory");
}

TEST_F(PackageTest, RefusesALinkAndAFolderEvenWithTheRightContent) {
  Package({kConnectorProgram});
  const std::string program = dir_ + "/" + std::string(kConnectorProgram);
  std::filesystem::rename(program, dir_ + "/real");
  std::filesystem::create_symlink(dir_ + "/real", program);
  EXPECT_EQ(Verify(dir_).error().Message(), "velmora-connect.exe: is not a regular file");

  std::filesystem::remove(program);
  std::filesystem::create_directory(program);
  EXPECT_EQ(Verify(dir_).error().Message(), "velmora-connect.exe: is not a regular file");
}

TEST(Parse, ReadsTheLineFormat) {
  const std::string a(64, 'a');
  const std::string upper = "ABCDEF" + std::string(58, '0');
  const auto sums = parse("# comment\n\n" + a + "  name with  spaces.exe\r\r\n" + upper +
                          " *Bin.exe\n" + a + "  last");
  ASSERT_TRUE(sums) << sums.error().Message();
  EXPECT_EQ(*sums, (std::map<std::string, std::string>{{"name with  spaces.exe", a},
                                                       {"Bin.exe", "abcdef" + std::string(58, '0')},
                                                       {"last", a}}));
}

TEST(Parse, RefusesEachBadLineInItsWords) {
  const std::string a(64, 'a');
  struct Case {
    std::string manifest;
    std::string error;
  };
  const Case cases[] = {
      {a + " velmora-connect.exe\n",
       "the manifest has a damaged line: \"" + a + " velmora-connect.exe\""},
      {a.substr(1) + "  x\r\n", "the manifest has a damaged line: \"" + a.substr(1) + "  x\""},
      {std::string(63, 'a') + "g  x\n",
       "the manifest has a damaged line: \"" + std::string(63, 'a') + "g  x\""},
      {"plain\n", "the manifest has a damaged line: \"plain\""},
      {a + "  dir\\x.exe\n",
       "the manifest names \"dir\\\\x.exe\", which is not a file of the package"},
      {a + "  dir/x.exe\n", "the manifest names \"dir/x.exe\", which is not a file of the package"},
      {a + "  C:x.exe\n", "the manifest names \"C:x.exe\", which is not a file of the package"},
      {a + "  ..\n", "the manifest names \"..\", which is not a file of the package"},
      {a + "  \n", "the manifest names \"\", which is not a file of the package"},
      {a + "  x\n" + a + " *x\n", "the manifest names x twice"},
      {"# only\n\n\r\n", "the manifest names no program"},
      {"", "the manifest names no program"},
      {std::string(kMaxLine + 1, '#') + "\n", "the manifest has a line longer than 65535 bytes"},
  };
  for (const Case& c : cases) {
    const auto sums = parse(c.manifest);
    ASSERT_FALSE(sums) << c.error;
    EXPECT_EQ(sums.error().Message(), c.error);
  }
  // The longest line taken.
  EXPECT_TRUE(parse(a + "  " + std::string(kMaxLine - 66, 'n')));
}

}  // namespace
}  // namespace velmora::pkgmanifest
