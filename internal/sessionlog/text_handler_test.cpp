#include "internal/sessionlog/text_handler.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velmora::sessionlog {
namespace {

TEST(TextHandler, WritesPairsAndQuotesWhatNeedsIt) {
  std::vector<std::string> lines;
  const auto handler = std::make_shared<TextHandler>(
      [&](std::string_view line) -> base::Result<void> {
        lines.emplace_back(line);
        return {};
      },
      log::Level::kInfo);
  const log::ZonedTime at{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'250)),
      std::chrono::hours(2)};
  const log::Logger logger(handler->WithAttrs(std::vector<log::Attr>{{"pid", 42}}),
                           [&] { return at; });
  logger.Debug("screen.launcher.hidden");
  logger.Info("screen.launcher.start", {{"version", "1.75.0"},
                                        {"empty", ""},
                                        {"line", "a b=\"c\"\\"},
                                        {"ctl", "x\ty\x01"},
                                        {"ok", true},
                                        {"wait", std::chrono::seconds(2)}});
  logger.Warn("screen.launcher.busy");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_EQ(lines[0],
            "time=2023-11-15T00:13:20.250+02:00 level=INFO msg=screen.launcher.start pid=42 "
            "version=1.75.0 empty=\"\" line=\"a b=\\\"c\\\"\\\\\" ctl=\"x\\ty\\x01\" ok=true "
            "wait=2s\n");
  EXPECT_EQ(lines[1],
            "time=2023-11-15T00:13:20.250+02:00 level=WARN msg=screen.launcher.busy pid=42\n");
}

TEST(TextValue, NoValueCanShowAsALineOfItsOwn) {
  const struct {
    std::string_view text;
    std::string_view written;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // UTF-8 as it is
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\\b", "a\\b"},  // unquoted, a backslash is itself
      {"ok\xc2\x85time=x level=ERROR", "\"ok\\u0085time=x level=ERROR\""},  // NEL
      {"a\xc2\x9f"
       "b",
       "\"a\\u009fb\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "\"a\\u2028b\\u2029\""},
      {"\xe2\x80\xae"
       "exe.txt",
       "\"\\u202eexe.txt\""},  // right-to-left override
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x81\xa6\xe2\x81\xa9",
       "\"\\u061c\\u200e\\u200f\\u2066\\u2069\""},
      {"\xff", "\"\\xff\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                    // overlong
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},           // a surrogate
      {"x\xe2\x80", "\"x\\xe2\\x80\""},                  // cut short
      {"\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},  // past U+10FFFF
      {"\x80", "\"\\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextValue(c.text), c.written) << c.text;
  }
}

}  // namespace
}  // namespace velmora::sessionlog
