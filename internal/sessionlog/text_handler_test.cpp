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

}  // namespace
}  // namespace velmora::sessionlog
