#include "internal/base/encoding.h"

#include <gtest/gtest.h>

namespace velmora::base {
namespace {

std::string Text(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

TEST(Base64URL, RoundTripsEveryTailLength) {
  for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\xff\xfe\xfd"}) {
    const std::string enc = EncodeBase64URL(s);
    EXPECT_EQ(enc.find('='), std::string::npos);
    auto dec = DecodeBase64URL(enc);
    ASSERT_TRUE(dec.has_value()) << s;
    EXPECT_EQ(Text(*dec), s);
  }
  EXPECT_EQ(EncodeBase64URL(std::string("\xfb\xff")), "-_8");
}

TEST(Base64URL, RefusesNonCanonicalText) {
  for (const char* bad : {"Zm9v=", "Zg==", "Z", "Zh", "Zm+v", "Zm/v", "Zm9 ", "Zm9vY"}) {
    EXPECT_FALSE(DecodeBase64URL(bad).has_value()) << bad;
  }
}

TEST(Quoted, EscapesOnlyQuotesBackslashesAndControls) {
  const struct {
    std::string_view text;
    std::string_view quoted;
  } cases[] = {
      {"", R"("")"},
      {"plain words", R"("plain words")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {std::string_view("\0\t\n\x1f\x7f", 5), R"("\x00\x09\x0a\x1f\x7f")"},
      {"caf\xc3\xa9 ~'", "\"caf\xc3\xa9 ~'\""},  // UTF-8 and other printable bytes as they are
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.text), c.quoted) << c.text;
}

TEST(Hex, LowerCase) {
  const std::vector<std::uint8_t> v{0x00, 0xab, 0x0f};
  EXPECT_EQ(EncodeHex(v), "00ab0f");
}

}  // namespace
}  // namespace velmora::base
