#include "internal/store/key.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/encoding.h"
#include "internal/store/test_folder.h"

namespace velmora::store {
namespace {

using testing::StateFolderTest;

// The seed 0, 1, ..., 31 and its file text.
base::Secret CountingSeed() {
  std::vector<std::uint8_t> bytes(32);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return base::Secret::Take(bytes);
}

TEST_F(StateFolderTest, CreateKeyStoresASeedOnceAndLoadKeyReadsIt) {
  EXPECT_TRUE(base::Is(CreateKey(layout_).error(), ErrNotSetUp));
  MakeFolder();
  EXPECT_TRUE(LoadKey(layout_).error().SameAs(ErrNoKey));

  const auto fingerprint = CreateKey(layout_);
  ASSERT_TRUE(fingerprint) << fingerprint.error().Message();
  const std::string text = Contents(layout_.Path("device.key"));
  ASSERT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '\n');

  const auto seed = LoadKey(layout_);
  ASSERT_TRUE(seed) << seed.error().Message();
  ASSERT_EQ(seed->Size(), 32u);
  EXPECT_EQ(base::EncodeBase64URL(seed->Bytes()) + "\n", text);
  const auto public_key = sign::PublicKeyFromSeed(seed->Bytes());
  ASSERT_TRUE(public_key);
  EXPECT_EQ(sign::Fingerprint(*public_key).value(), *fingerprint);

  const auto again = CreateKey(layout_);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().SameAs(ErrHasKey));
  EXPECT_EQ(Contents(layout_.Path("device.key")), text);

  ASSERT_TRUE(DeleteKey(layout_));
  EXPECT_TRUE(DeleteKey(layout_)) << "a missing key is no error";
  EXPECT_TRUE(LoadKey(layout_).error().SameAs(ErrNoKey));
}

TEST_F(StateFolderTest, CreateKeyStoresNothingWhenTheRandomSourceFails) {
  MakeFolder();
  const auto failed = CreateKey(layout_, [](std::span<std::uint8_t>) -> base::Result<void> {
    return base::Fail("no entropy");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "random source: no entropy");
  EXPECT_TRUE(LoadKey(layout_).error().SameAs(ErrNoKey));
}

TEST_F(StateFolderTest, LoadKeyReadsTheTextFormsAndRefusesDamage) {
  MakeFolder();
  const std::string path = layout_.Path("device.key");
  const std::string good = base::EncodeBase64URL(CountingSeed().Bytes());
  ASSERT_EQ(good.size(), 43u);
  const std::string damaged =
      path + " is damaged and cannot be used. Delete it with: del \"" + path +
      "\" (in a terminal opened as administrator), then link the computer again";
  struct Case {
    const char* name;
    std::string content;
    std::string error;  // empty: the counting seed is read
  };
  const Case cases[] = {
      {"with newline", good + "\n", ""},
      {"without newline", good, ""},
      {"carriage return and newline", good + "\r\n", ""},
      {"padding", good + "=\n", damaged},
      {"one character short", good.substr(0, 42) + "\n", damaged},
      {"spare bits set", good.substr(0, 42) + "B\n", damaged},
      {"empty", "", damaged},
      {"65 bytes", std::string(65, 'A'), path + " is too large (more than 64 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Plant(path, c.content);
    const auto seed = LoadKey(layout_);
    if (c.error.empty()) {
      ASSERT_TRUE(seed) << seed.error().Message();
      EXPECT_TRUE(seed->Equals(CountingSeed().Bytes()));
    } else {
      ASSERT_FALSE(seed);
      EXPECT_EQ(seed.error().Message(), c.error);
    }
  }
}

TEST_F(StateFolderTest, SaveKeyWritesTheGivenSeedCreateOnly) {
  MakeFolder();
  const auto fingerprint = SaveKey(layout_, CountingSeed());
  ASSERT_TRUE(fingerprint) << fingerprint.error().Message();
  EXPECT_EQ(Contents(layout_.Path("device.key")),
            base::EncodeBase64URL(CountingSeed().Bytes()) + "\n");
  EXPECT_TRUE(SaveKey(layout_, CountingSeed()).error().SameAs(ErrHasKey));
  const auto short_seed = SaveKey(layout_, base::Secret(std::string_view("short")));
  ASSERT_FALSE(short_seed);
  EXPECT_TRUE(base::Is(short_seed.error(), ErrBadArgument));
}

}  // namespace
}  // namespace velmora::store
