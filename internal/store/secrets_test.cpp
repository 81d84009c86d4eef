#include "internal/store/secrets.h"

#include <gtest/gtest.h>

#include "internal/store/test_folder.h"

namespace velmora::store {
namespace {

constexpr char kLength[] = "the screen password must be 1 to 64 characters";
constexpr char kPrintable[] =
    "the screen password may use only printable ASCII characters (letters, digits, punctuation "
    "and spaces)";

TEST(ValidScreenPassword, Rules) {
  const struct {
    std::string password;
    const char* want;  // "" when accepted
  } cases[] = {
      {std::string(64, '~'), ""},
      {" a b ", ""},
      {"", kLength},
      {std::string(65, 'a'), kLength},
      {"tab\there", kPrintable},
      {"caf\xc3\xa9", kPrintable},
      {"del\x7f", kPrintable},
  };
  for (const auto& c : cases) {
    const auto got = ValidScreenPassword(c.password);
    EXPECT_EQ(got ? "" : got.error().Message(), c.want) << c.password;
  }
}

class SecretFiles : public testing::StateFolderTest {};

TEST_F(SecretFiles, ScreenPassword) {
  MakeFolder();
  EXPECT_TRUE(Is(LoadScreenPassword(layout_).error(), ErrNoScreenPassword));
  const std::string longest(64, 'x');
  ASSERT_TRUE(SaveScreenPassword(layout_, longest));
  EXPECT_EQ(Contents(layout_.Path("screen.key")), longest + "\n");
  EXPECT_EQ(LoadScreenPassword(layout_)->View(), longest);

  Plant(layout_.Path("screen.key"), "by hand");  // no final newline
  EXPECT_EQ(LoadScreenPassword(layout_)->View(), "by hand");

  Plant(layout_.Path("screen.key"), "windows\r\n");
  const std::string path = layout_.Path("screen.key");
  EXPECT_EQ(LoadScreenPassword(layout_).error().Message(),
            path + " is damaged. Delete it with: del \"" + path +
                "\" (in a terminal opened as administrator), then run join again to give the "
                "password");

  EXPECT_FALSE(SaveScreenPassword(layout_, ""));
  EXPECT_EQ(Contents(path), "windows\r\n");
  ASSERT_TRUE(DeleteScreenPassword(layout_));
  EXPECT_TRUE(DeleteScreenPassword(layout_));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SecretFiles, Proxy) {
  MakeFolder();
  EXPECT_FALSE(*LoadProxy(layout_));
  ASSERT_TRUE(SaveProxy(layout_, " SOCKS5H://u:p@Proxy.example:1080/ "));
  const std::string path = layout_.Path("proxy.url");
  EXPECT_EQ(Contents(path), "socks5h://u:p@Proxy.example:1080\n");
  const auto loaded = LoadProxy(layout_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(proxychoice::ShowProxy(*loaded), "socks5h://Proxy.example:1080");

  // A stored text need not be in normal form, only valid.
  Plant(path, "HTTP://proxy:3128/");
  EXPECT_EQ((*LoadProxy(layout_))->Text().View(), "http://proxy:3128");

  const auto refused = SaveProxy(layout_, "proxy.example:3128");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), proxychoice::ErrProxyNotSupported));
  EXPECT_EQ(Contents(path), "HTTP://proxy:3128/");

  Plant(path, "http://proxy:3128/path\n");
  EXPECT_EQ(LoadProxy(layout_).error().Message(),
            path +
                " is damaged: set the proxy again with velmora-connect proxy set <address> (in a "
                "terminal opened as administrator), or remove it with velmora-connect proxy clear "
                "(in a terminal opened as administrator)");
  EXPECT_EQ(Contents(path), "http://proxy:3128/path\n");
  ASSERT_TRUE(DeleteProxy(layout_));
  EXPECT_TRUE(DeleteProxy(layout_));
  EXPECT_FALSE(*LoadProxy(layout_));
}

}  // namespace
}  // namespace velmora::store
