#include "internal/enrol/text.h"

#include <gtest/gtest.h>

namespace velmora::enrol {
namespace {

TEST(NormalizeCode, AcceptsTheUsualWaysOfTyping) {
  const struct {
    std::string typed;
    std::string want;
  } cases[] = {
      {"ABC-DEF-123", "ABCDEF123"},
      {"abc def 123", "ABCDEF123"},
      {"abc\xE2\x80\x93"
       "def\xE2\x88\x92"
       "123",
       "ABCDEF123"},  // en dash, minus sign
      {"\xEF\xBB\xBF"
       "ABCDEF123",
       "ABCDEF123"},  // byte order mark
      {"\tABC\xC2\xA0"
       "DEF\xE3\x80\x80"
       "123\r\n",
       "ABCDEF123"},  // NBSP, ideographic space
      {"OIL-olo-ilx",
       "011010"
       "11X"},
      {"0123456789", ""},  // 10 characters
  };
  for (const auto& c : cases) {
    const auto got = NormalizeCode(c.typed);
    if (c.want.empty()) {
      EXPECT_FALSE(got.has_value()) << c.typed;
    } else {
      ASSERT_TRUE(got.has_value()) << c.typed;
      EXPECT_EQ(*got, c.want) << c.typed;
    }
  }
}

TEST(NormalizeCode, RefusesWhatIsNotACode) {
  for (const std::string& typed : {
           std::string("ABCDEF12U"),                 // U is not in the alphabet
           std::string("ABCDEF12"),                  // 8
           std::string("ABCDEF1234"),                // 10
           std::string(""),                          //
           std::string("ABCDEF12\xC3\xA9"),          // non-ASCII letter
           std::string("ABCDEF12\xFF"),              // invalid UTF-8
           std::string("ABC_DEF_123"),               //
           "ABC" + std::string(60, ' ') + "DEF123",  // 66 bytes, though spaces
       }) {
    EXPECT_FALSE(NormalizeCode(typed).has_value()) << typed;
  }
  // 64 bytes is still read.
  EXPECT_TRUE(NormalizeCode("ABC" + std::string(55, ' ') + "DEF123").has_value());
}

TEST(CheckText, Table) {
  const struct {
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"Acme", ""},
      {std::string(64, 'a'), ""},
      {"\xC3\xA9t\xC3\xA9", ""},
      {std::string(65, 'a'), "the account must be 1 to 64 characters"},
      {"", "the account must be 1 to 64 characters"},
      {"a\xFF", "the account is not valid UTF-8"},
      {"\xED\xA0\x80", "the account is not valid UTF-8"},  // encoded surrogate
      {"a\tb", "the account has control or bidi characters"},
      {"a\x7F", "the account has control or bidi characters"},
      {"a\xC2\x85", "the account has control or bidi characters"},      // U+0085
      {"a\xE2\x80\xAE", "the account has control or bidi characters"},  // U+202E
      {"a\xE2\x81\xA9", "the account has control or bidi characters"},  // U+2069
      {"a\xEF\xBF\xBD", "the account has control or bidi characters"},  // U+FFFD
  };
  for (const auto& c : cases) {
    const auto got = CheckText("the account", c.text);
    if (c.error.empty()) {
      EXPECT_TRUE(got.has_value()) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().Message(), c.error);
    }
  }
  // Length counts characters, not bytes: 64 two-byte letters pass.
  std::string greek;
  for (int i = 0; i < 64; ++i) greek += "\xCE\xB1";
  EXPECT_TRUE(CheckText("x", greek).has_value());
  EXPECT_FALSE(CheckText("x", greek + "\xCE\xB1").has_value());
}

TEST(Printable, ReplacesControlsBidiAndInvalidRuns) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"\x1B[31m", "?[31m"},
      {"a\x07"
       "b\tc",
       "a?b?c"},
      {"x\xE2\x81\xA7y", "x?y"},  // U+2067
      {"a\xFF\xFE\xFD"
       "b",
       "a?b"},  // one run, one "?"
      {"a\xFF"
       "b\xFF",
       "a?b?"},
      {"\xE2\x82", "?"},  // truncated sequence
      {"caf\xC3\xA9 \xC3\xBC", "caf\xC3\xA9 \xC3\xBC"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays
  };
  for (const auto& c : cases) EXPECT_EQ(Printable(c.in), c.want) << c.in;
}

TEST(CleanLocal, TrimsCutsAndFallsBack) {
  const std::string seventy(70, 'n');
  const struct {
    std::string in, want;
  } cases[] = {
      {"  desk-01  ", "desk-01"},
      {seventy, std::string(64, 'n')},
      {std::string(63, 'n') + "  tail", std::string(63, 'n')},  // cut, then trimmed again
      {"   ", "computer"},
      {"", "computer"},
      {"\xE3\x80\x80\xC2\xA0", "computer"},  // Unicode blanks only
      {"\t", "?"},                           // a control is text once printable
      {"pc\x01", "pc?"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanLocal(c.in, "computer"), c.want) << c.in;
}

TEST(States, KnownSetAndWaiting) {
  for (const auto s : kKnownStates) EXPECT_TRUE(IsState(s)) << s;
  EXPECT_TRUE(IsState("waiting"));
  EXPECT_FALSE(IsState("Approved"));
  EXPECT_FALSE(IsState(""));
  EXPECT_TRUE(IsOpenState("claimed"));
  EXPECT_FALSE(IsOpenState("approved"));
  EXPECT_FALSE(IsOpenState("waiting"));
}

}  // namespace
}  // namespace velmora::enrol
