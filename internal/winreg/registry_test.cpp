#include "internal/winreg/registry.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/winacl/acl.h"
#include "internal/winreg/version.h"

namespace velmora::winreg {
namespace {

namespace fs = std::filesystem;

// Whether a call failed as access denied.
template <typename T>
bool Refused(const base::Result<T>& result) {
  return !result && base::Is(result.error(), ErrAccessDenied);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("winreg-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms(0755));
  }
  void TearDown() override { fs::remove_all(root_); }

  Registry registry() const { return Registry((root_ / "registry").string()); }

  Key Create(std::string_view path) {
    auto key = registry().Create(path, Access::kWrite);
    EXPECT_TRUE(key) << key.error().Message();
    return std::move(*key);
  }

  // Runs fn in a child process as the unprivileged user nobody; its exit code.
  int AsNobody(const std::function<int()>& fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(100);
      }
      ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
  }

  fs::path root_;
};

TEST_F(RegistryTest, NamesMatchWithoutCaseAndKeepTheirFirstSpelling) {
  Key key = Create("SOFTWARE\\TightVNC\\Server");
  ASSERT_TRUE(key.Set(Value::DWord("RfbPort", 5900)));

  auto again = registry().Open("software\\TIGHTVNC\\server", Access::kWrite);
  ASSERT_TRUE(again) << again.error().Message();
  ASSERT_TRUE(again->Set(Value::DWord("RFBPORT", 5901)));
  // Creating in another case opens the same key.
  auto created = registry().Create("Software\\tightvnc\\SERVER\\Sub", Access::kWrite);
  ASSERT_TRUE(created);

  auto values = key.Values();
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 1U);
  EXPECT_EQ((*values)[0].name, "RfbPort");
  EXPECT_EQ((*values)[0].AsDWord(), 5901U);

  auto parent = registry().Open("SOFTWARE", Access::kRead);
  ASSERT_TRUE(parent);
  EXPECT_EQ(parent->SubKeys(), std::vector<std::string>{"TightVNC"});
}

TEST_F(RegistryTest, TypedValuesReadBackAsWritten) {
  const std::uint8_t bytes[] = {0, 0xff, 0x10, '\n', ' '};
  const std::vector<Value> values = {
      Value::DWord("dword", 0xfffffffe),
      Value::QWord("qword", 0x0102030405060708ULL),
      Value::String("string", "with blanks and \xc3\xa9 and a\nline"),
      Value::String("expand", "%SystemRoot%\\x", true),
      Value::Binary("binary", bytes),
      Value::Binary("", {}),
      Value::String("empty", ""),
  };
  {
    Key key = Create("A\\B");
    for (const Value& v : values) ASSERT_TRUE(key.Set(v)) << v.name;
  }
  auto key = registry().Open("A\\B", Access::kRead);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Values(), values);
  const auto dword = key->Get("DWORD");
  ASSERT_TRUE(dword && *dword);
  EXPECT_EQ((*dword)->AsDWord(), 0xfffffffeU);
  EXPECT_FALSE((*dword)->AsQWord());
  EXPECT_FALSE((*dword)->AsString());
  const auto expand = key->Get("expand");
  EXPECT_EQ((*expand)->AsString(), "%SystemRoot%\\x");
  const auto missing = key->Get("missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(RegistryTest, KeyNamesThatAreNotFileNamesRoundTrip) {
  for (const std::string name : {".hidden", "a/b", "100%", "%2F", ".values", ".."}) {
    ASSERT_TRUE(registry().Create("Top\\" + name, Access::kWrite)) << name;
    EXPECT_TRUE(registry().Open("Top\\" + name, Access::kRead)) << name;
  }
  auto top = registry().Open("Top", Access::kRead);
  ASSERT_TRUE(top);
  auto names = top->SubKeys();
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 6U);
  for (const std::string& bad : std::vector<std::string>{"a\\\\b", "\\a", std::string(256, 'x')}) {
    EXPECT_FALSE(registry().Create(bad, Access::kWrite)) << bad;
  }
}

TEST_F(RegistryTest, MissingKeysAndValuesAreNotFound) {
  EXPECT_TRUE(base::Is(registry().Open("Nothing", Access::kRead).error(), ErrNotFound));
  Key key = Create("Here");
  EXPECT_TRUE(base::Is(registry().Open("Here\\Not", Access::kRead).error(), ErrNotFound));
  EXPECT_TRUE(base::Is(key.Delete("none").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(registry().DeleteKey("Here\\Not").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(registry().Security("Not").error(), ErrNotFound));
  ASSERT_TRUE(key.Set(Value::String("x", "1")));
  ASSERT_TRUE(key.Delete("X"));
  EXPECT_EQ(key.Values()->size(), 0U);
  // A handle opened for reading may not change values.
  auto reader = registry().Open("Here", Access::kRead);
  EXPECT_TRUE(base::Is(reader->Set(Value::DWord("x", 1)).error(), ErrAccessDenied));
}

TEST_F(RegistryTest, DeletingAKeyWithSubKeysFails) {
  Create("P\\Child");
  auto refused = registry().DeleteKey("p");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrHasSubKeys));
  EXPECT_TRUE(registry().Open("P\\Child", Access::kRead));
  Key p = Create("P");
  ASSERT_TRUE(p.Set(Value::DWord("v", 1)));
  ASSERT_TRUE(registry().DeleteKey("P\\CHILD"));
  ASSERT_TRUE(registry().DeleteKey("P"));
  EXPECT_TRUE(base::Is(registry().Open("P", Access::kRead).error(), ErrNotFound));
}

TEST_F(RegistryTest, APrivateKeyIsRootsAloneAndDescribedSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root: a private key belongs to root";
  Key key = Create("SOFTWARE\\TightVNC\\Server");
  ASSERT_TRUE(key.Set(Value::Binary("Password", std::vector<std::uint8_t>(8, 1))));
  Create("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion").Set(Value::String("EditionID", "Core"));

  const auto open = registry().Security("SOFTWARE\\TightVNC\\Server");
  ASSERT_TRUE(open);
  EXPECT_FALSE(winacl::CheckPrivate(*open)) << "a new key is readable by everyone";

  ASSERT_TRUE(registry().SetPrivate("SOFTWARE\\TightVNC"));
  ASSERT_TRUE(registry().SetPrivate("SOFTWARE\\TightVNC\\Server"));
  const auto closed = registry().Security("SOFTWARE\\TightVNC\\Server");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->owner, winacl::kSystemSID);
  EXPECT_TRUE(winacl::CheckPrivate(*closed));

  const Registry r = registry();
  // Someone else may read the public keys but neither open nor describe the private ones, and
  // writes nothing anywhere.
  EXPECT_EQ(AsNobody([&] {
              auto version =
                  r.Open("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", Access::kRead);
              if (!version || !version->Get("EditionID")) return 1;
              if (!Refused(r.Open("SOFTWARE\\TightVNC\\Server", Access::kRead))) return 2;
              if (!Refused(r.Security("SOFTWARE\\TightVNC\\Server"))) return 3;
              if (!Refused(r.Open("SOFTWARE\\Microsoft", Access::kWrite))) return 4;
              if (!Refused(r.Create("SOFTWARE\\Other", Access::kWrite))) return 5;
              if (!Refused(r.DeleteKey("SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion")))
                return 6;
              return 0;
            }),
            0);
}

// Writers in several processes at once lose nothing, and a reader never sees a half-written
// value file.
TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
  Create("Shared");
  constexpr int kWriters = 4;
  constexpr int kEach = 40;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      auto key = registry().Open("Shared", Access::kWrite);
      if (!key) ::_exit(1);
      for (int i = 0; i < kEach; ++i) {
        if (!key->Set(Value::DWord(fmt::format("w{}-{}", w, i), static_cast<std::uint32_t>(i))))
          ::_exit(2);
      }
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  auto reader = registry().Open("Shared", Access::kRead);
  ASSERT_TRUE(reader);
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(reader->Values()) << reader->Values().error().Message();
  for (const pid_t pid : pids) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(reader->Values()->size(), static_cast<std::size_t>(kWriters * kEach));
}

TEST_F(RegistryTest, ADamagedValueFileIsAnErrorNotAnEmptyKey) {
  Key key = Create("Damaged");
  ASSERT_TRUE(key.Set(Value::DWord("a", 1)));
  std::ofstream(root_ / "registry/Damaged/.values") << "4 61 010000\n";
  const auto values = key.Values();
  ASSERT_FALSE(values);
  EXPECT_NE(values.error().Message().find("HKLM\\Damaged"), std::string::npos);
  EXPECT_FALSE(key.Set(Value::DWord("b", 2)));
}

TEST(ValueFile, RefusesWhatItWouldNotWrite) {
  for (const std::string_view text : {
           "4 61 01000000",       // no line end
           "4 61 010000\n",       // a dword of 3 bytes
           "11 61 01000000\n",    // a qword of 4 bytes
           "7 61 00\n",           // a type not kept here
           "04 61 01000000\n",    // a type written otherwise
           "1 6G 00\n",           // not hexadecimal
           "1 6 00\n",            // half a byte
           "1 61 00 00\n",        // four fields
           "1 61 00\n1 41 01\n",  // one name twice, in two cases
       }) {
    EXPECT_FALSE(detail::DecodeValues(text)) << text;
  }
  const auto ok = detail::DecodeValues("1  \n3 61 00ff\n");
  ASSERT_TRUE(ok);
  EXPECT_EQ(detail::EncodeValues(*ok), "1  \n3 61 00ff\n");
}

TEST_F(RegistryTest, WindowsVersionValues) {
  struct Case {
    std::optional<Value> build;
    std::optional<Value> edition;
    WindowsVersion want;
  };
  const Case cases[] = {
      {Value::String("CurrentBuild", "22631"),
       Value::String("EditionID", "Professional"),
       {22631, "Professional"}},
      {Value::String("CurrentBuild", "19045"), std::nullopt, {19045, ""}},
      {Value::String("CurrentBuild", "19045a"), Value::String("EditionID", "Core"), {0, "Core"}},
      {Value::DWord("CurrentBuild", 22000), std::nullopt, {0, ""}},
      {std::nullopt, std::nullopt, {0, ""}},
  };
  EXPECT_EQ(ReadWindowsVersion(registry()), (WindowsVersion{0, ""})) << "no key";
  for (const Case& c : cases) {
    (void)registry().DeleteKey(kCurrentVersionKey);
    Key key = Create(kCurrentVersionKey);
    if (c.build) {
      ASSERT_TRUE(key.Set(*c.build));
    }
    if (c.edition) {
      ASSERT_TRUE(key.Set(*c.edition));
    }
    EXPECT_EQ(ReadWindowsVersion(registry()), c.want);
  }
}

}  // namespace
}  // namespace velmora::winreg
