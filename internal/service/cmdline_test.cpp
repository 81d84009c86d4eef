#include "internal/service/cmdline.h"

#include <gtest/gtest.h>

namespace velmora::service {
namespace {

using Args = std::vector<std::string>;

TEST(QuoteArg, QuotesOnlyWhatTheSystemWouldMisread) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"run", "run"},
      {"", "\"\""},
      {"/opt/velmora-connect/versions/1.75.0/velmora-connect.exe",
       "/opt/velmora-connect/versions/1.75.0/velmora-connect.exe"},
      {R"(C:\Program Files\velmora-connect\velmora-connect.exe)",
       R"("C:\Program Files\velmora-connect\velmora-connect.exe")"},
      {"a\tb", "\"a\tb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(C:\a b\)", R"("C:\a b\\")"},
      {R"(C:\ab\)", R"(C:\ab\)"},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(QuoteArg(arg), quoted) << arg;
}

TEST(SplitCommandLine, ReadsAsTheSystemReads) {
  const std::vector<std::pair<std::string, Args>> cases = {
      {"", {}},
      {"   ", {}},
      {"prog", {"prog"}},
      {R"("C:\Program Files\v\velmora-connect.exe" run)",
       {R"(C:\Program Files\v\velmora-connect.exe)", "run"}},
      // The program's name takes no escapes: a trailing backslash keeps the quote.
      {R"("C:\dir\" run)", {R"(C:\dir\)", "run"}},
      {R"("a b"c d)", {"a b", "c", "d"}},
      {R"(pr"og a)", {R"(pr"og)", "a"}},
      {"p  a\t\tb  ", {"p", "a", "b"}},
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},
      {R"(p a\b\\)", {"p", R"(a\b\\)"}},
      // A doubled quote inside quotes is a quote and ends the quoting; the next one opens it.
      {R"(p "a""b" c)", {"p", R"(a"b c)"}},
      {R"(p "a"" b)", {"p", R"(a")", "b"}},
      {R"(p "" x)", {"p", "", "x"}},
      {R"(p "unterminated arg)", {"p", "unterminated arg"}},
      {R"("unterminated)", {"unterminated"}},
  };
  for (const auto& [line, args] : cases) EXPECT_EQ(SplitCommandLine(line), args) << line;
}

TEST(SplitCommandLine, ReadsBackWhatJoinArgsWrote) {
  const std::vector<Args> cases = {
      {"/opt/velmora-connect/velmora-connect.exe", "run"},
      {"prog", "", "a b", R"(q"uote)", R"(tail\)", R"(tail space\ )", R"(\\"\)", "\t"},
  };
  for (const Args& args : cases) EXPECT_EQ(SplitCommandLine(JoinArgs(args)), args);
}

}  // namespace
}  // namespace velmora::service
