#include "internal/sessionlog/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sessionlog/testutil_test.h"

namespace velmora::sessionlog {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

log::ZonedTime FixedTime() {
  return log::ZonedTime{
      std::chrono::sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 30min + 5s + 750ms, 2h};
}

class HandlerTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto file = File::Open(dir_.string(), "session.log", FileOptions{});
    ASSERT_TRUE(file.has_value());
    file_ = *file;
  }
  log::Logger Logger(log::Level level = log::Level::kInfo, log::WallClock now = FixedTime) {
    return log::Logger(std::make_shared<Handler>(file_, level, std::move(now)));
  }
  std::string Lines() { return Read("session.log"); }
  // Starts the next case on an empty file.
  void Reset() {
    std::filesystem::resize_file(dir_ / "session.log", 0);
    file_ = *File::Open(dir_.string(), "session.log", FileOptions{});
  }

  std::shared_ptr<File> file_;
};

TEST_F(HandlerTest, WritesOneSortedJsonObjectPerLine) {
  Logger().Warn("stream ended", {{"err", base::Error("secret path /x")},
                                 {"cause", "connection_lost"},
                                 {"seconds", 12},
                                 {"detail", "has a space"}});
  EXPECT_EQ(Lines(), R"({"cause":"connection_lost","detail":"[not logged]","level":"WARN",)"
                     R"("msg":"stream ended","seconds":12,"time":"2024-05-01T12:30:05+02:00"})"
                     "\n");
}

TEST_F(HandlerTest, TimeInUtcEndsInZAndLevelsBetweenNamesAreWritten) {
  Logger(log::Level::kDebug, [] {
    return log::ZonedTime{FixedTime().time, 0s};
  }).Log(static_cast<log::Level>(2), "between");
  EXPECT_EQ(Lines(), R"({"level":"INFO+2","msg":"between","time":"2024-05-01T10:30:05Z"})"
                     "\n");
}

TEST_F(HandlerTest, MessagesOutsidePrintableAsciiOrTooLongAreNotLogged) {
  const struct {
    std::string message;
    bool kept;
  } cases[] = {
      {std::string(160, 'm'), true}, {std::string(161, 'm'), false}, {"", false},
      {"two\nlines", false},         {"caf\u00e9", false},           {"tab\there", false},
      {" <a & b> \"q\" ", true},
  };
  for (const auto& c : cases) {
    Reset();
    Logger().Info(c.message);
    const std::string line = Lines();
    EXPECT_EQ(line.find("\"msg\":\"[not logged]\"") == std::string::npos, c.kept) << line;
  }
  // The last case: kept messages are escaped, with <, > and & as unicode escapes.
  EXPECT_THAT(Lines(), HasSubstr(R"("msg":" \u003ca \u0026 b\u003e \"q\" ")"));
}

TEST_F(HandlerTest, OnlyBooleansIntegersAndPlainShortWordsAreKept) {
  const struct {
    log::Value value;
    std::string json;
  } cases[] = {
      {log::Value(true), "true"},
      {log::Value(-3), "-3"},
      {log::Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {log::Value("wss://example.test:443/link/v1_x-y"), "\"wss://example.test:443/link/v1_x-y\""},
      {log::Value(""), "\"\""},
      {log::Value(std::string(80, 'w')), "\"" + std::string(80, 'w') + "\""},
      {log::Value(std::string(81, 'w')), "\"[not logged]\""},
      {log::Value("a<b"), "\"[not logged]\""},
      {log::Value("user@host"), "\"[not logged]\""},
      {log::Value(5s), "\"[not logged]\""},
      {log::Value(1.5), "\"[not logged]\""},
      {log::Value(std::chrono::system_clock::time_point{}), "\"[not logged]\""},
      {log::Value(base::Error("boom")), "\"[not logged]\""},
      {log::Value::Lazy([] { return log::Value("computed"); }), "\"computed\""},
      {log::Value::Lazy([] { return log::Value("not plain"); }), "\"[not logged]\""},
  };
  for (const auto& c : cases) {
    const auto kept = Filter(std::vector<log::Attr>{{"seconds", c.value}, {"password", "x"}});
    ASSERT_EQ(kept.size(), 1u);  // a key off the list is dropped whatever its value
    Reset();
    Logger().Info("m", {{"seconds", c.value}});
    EXPECT_THAT(Lines(), HasSubstr("\"seconds\":" + c.json + ",")) << c.json;
  }
}

TEST_F(HandlerTest, AttributesFromWithAreFilteredAndARecordsValueWins) {
  const log::Logger logger =
      Logger().With({{"stream_id", "s-1"}, {"cause", "first"}, {"token", "secret"}});
  logger.Info("m", {{"cause", "second"}});
  logger.Info("n");
  EXPECT_EQ(Lines(), R"({"cause":"second","level":"INFO","msg":"m","stream_id":"s-1",)"
                     R"("time":"2024-05-01T12:30:05+02:00"})"
                     "\n"
                     R"({"cause":"first","level":"INFO","msg":"n","stream_id":"s-1",)"
                     R"("time":"2024-05-01T12:30:05+02:00"})"
                     "\n");
}

TEST_F(HandlerTest, LevelsBelowTheHandlersAreNotWritten) {
  const log::Logger logger = Logger(log::Level::kWarn);
  EXPECT_FALSE(logger.Enabled(log::Level::kInfo));
  logger.Info("quiet");
  logger.Error("loud");
  EXPECT_THAT(Lines(), HasSubstr(R"("level":"ERROR","msg":"loud")"));
  EXPECT_THAT(Lines(), ::testing::Not(HasSubstr("quiet")));
}

// Collects what a Tee member is given.
class Collector final : public log::Handler {
 public:
  Collector(log::Level level, std::vector<std::string>* seen, std::string prefix = "")
      : level_(level), seen_(seen), prefix_(std::move(prefix)) {}
  bool Enabled(log::Level level) const override { return level >= level_; }
  base::Result<void> Handle(const log::Record& record) const override {
    seen_->push_back(prefix_ + record.message);
    return {};
  }
  std::shared_ptr<const log::Handler> WithAttrs(std::span<const log::Attr> attrs) const override {
    return std::make_shared<Collector>(level_, seen_, prefix_ + attrs.front().key + ":");
  }

 private:
  log::Level level_;
  std::vector<std::string>* seen_;
  std::string prefix_;
};

TEST_F(HandlerTest, TeeHandsRecordsToEachEnabledMemberAndJoinsTheirErrors) {
  std::vector<std::string> info_seen, warn_seen;
  auto closed = *File::Open(dir_.string(), "closed.log", FileOptions{});
  ASSERT_TRUE(closed->Close());
  const auto tee = std::make_shared<Tee>(std::vector<std::shared_ptr<const log::Handler>>{
      std::make_shared<Collector>(log::Level::kInfo, &info_seen),
      std::make_shared<Handler>(closed, log::Level::kInfo, FixedTime),
      std::make_shared<Collector>(log::Level::kWarn, &warn_seen),
  });
  EXPECT_TRUE(tee->Enabled(log::Level::kInfo));
  EXPECT_FALSE(tee->Enabled(log::Level::kDebug));

  auto handled = tee->Handle(log::Record{FixedTime(), log::Level::kInfo, "one", {}});
  ASSERT_FALSE(handled.has_value());
  EXPECT_EQ(handled.error().Message(), "the log file is closed");
  EXPECT_FALSE(tee->Handle(log::Record{FixedTime(), log::Level::kError, "two", {}}).has_value());

  const log::Logger logger = log::Logger(tee).With({{"k", 1}});
  logger.Warn("three");
  EXPECT_EQ(info_seen, (std::vector<std::string>{"one", "two", "k:three"}));
  EXPECT_EQ(warn_seen, (std::vector<std::string>{"two", "k:three"}));
}

}  // namespace
}  // namespace velmora::sessionlog
