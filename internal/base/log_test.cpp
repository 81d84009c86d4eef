#include "internal/base/log.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace velmora::log {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

// Keeps what it is given, with the attributes it was made with in front.
class RecordingHandler final : public Handler {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<Record> records;
  };
  RecordingHandler(std::shared_ptr<Shared> shared, Level level, std::vector<Attr> attrs = {})
      : shared_(std::move(shared)), level_(level), attrs_(std::move(attrs)) {}

  bool Enabled(Level level) const override { return level >= level_; }
  base::Result<void> Handle(const Record& record) const override {
    Record copy = record;
    copy.attrs.insert(copy.attrs.begin(), attrs_.begin(), attrs_.end());
    const std::scoped_lock lock(shared_->mu);
    shared_->records.push_back(std::move(copy));
    return {};
  }
  std::shared_ptr<const Handler> WithAttrs(std::span<const Attr> attrs) const override {
    std::vector<Attr> all = attrs_;
    all.insert(all.end(), attrs.begin(), attrs.end());
    return std::make_shared<RecordingHandler>(shared_, level_, std::move(all));
  }

 private:
  std::shared_ptr<Shared> shared_;
  Level level_;
  std::vector<Attr> attrs_;
};

ZonedTime FixedTime() {
  return ZonedTime{sys_days(std::chrono::year(2024) / 5 / 1) + 10h + 30min + 5s + 250ms, 2h};
}

TEST(LevelTest, NamesAndLevelsBetween) {
  const struct {
    int level;
    const char* name;
  } cases[] = {{-4, "DEBUG"}, {0, "INFO"},     {4, "WARN"},   {8, "ERROR"},   {-6, "DEBUG-2"},
               {2, "INFO+2"}, {-1, "DEBUG+3"}, {7, "WARN+3"}, {12, "ERROR+4"}};
  for (const auto& c : cases) {
    EXPECT_EQ(LevelName(static_cast<Level>(c.level)), c.name) << c.level;
  }
}

TEST(TimeTest, RFC3339WithZoneAndFraction) {
  EXPECT_EQ(FormatRFC3339(FixedTime(), 0), "2024-05-01T12:30:05+02:00");
  EXPECT_EQ(FormatRFC3339(FixedTime(), 3), "2024-05-01T12:30:05.250+02:00");
  ZonedTime utc = FixedTime();
  utc.offset = 0s;
  EXPECT_EQ(FormatRFC3339(utc, 0), "2024-05-01T10:30:05Z");
  // A negative offset that crosses midnight backwards, with minutes in it.
  ZonedTime west{sys_days(std::chrono::year(2024) / 1 / 1) + 1h, -(3h + 30min)};
  EXPECT_EQ(FormatRFC3339(west, 0), "2023-12-31T21:30:00-03:30");
}

TEST(TimeTest, LocalClockReadsItsSourceInTheLocalZone) {
  const auto t = FixedTime().time;
  const ZonedTime read = LocalClock([t] { return t; })();
  EXPECT_EQ(read.time, t);
  EXPECT_EQ(read.offset, LocalOffset(t));
}

TEST(TimeTest, LocalOffsetFollowsTheZone) {
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  ::setenv("TZ", "<+0530>-5:30", 1);
  ::tzset();
  const auto offset = LocalOffset(FixedTime().time);
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(offset, 5h + 30min);
}

TEST(DurationTest, ShortForms) {
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } cases[] = {
      {0ns, "0s"},    {1ns, "1ns"},   {1500ns, "1.5\u00b5s"},  {150ms, "150ms"},   {1500ms, "1.5s"},
      {2min, "2m0s"}, {1h, "1h0m0s"}, {3723500ms, "1h2m3.5s"}, {-1500ms, "-1.5s"}, {12s, "12s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.text);
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds::min()), "-2562047h47m16.854775808s");
}

TEST(ValueTest, KindsAndText) {
  const base::Error err("disk full");
  const struct {
    Value v;
    Value::Kind kind;
    const char* text;
  } cases[] = {
      {Value("word"), Value::Kind::kString, "word"},
      {Value(std::string("text")), Value::Kind::kString, "text"},
      {Value(-12), Value::Kind::kInt, "-12"},
      {Value(std::int64_t{1} << 40), Value::Kind::kInt, "1099511627776"},
      {Value(std::uint64_t{18446744073709551615u}), Value::Kind::kUint, "18446744073709551615"},
      {Value(true), Value::Kind::kBool, "true"},
      {Value(1.5), Value::Kind::kFloat, "1.5"},
      {Value(1500ms), Value::Kind::kDuration, "1.5s"},
      {Value(err), Value::Kind::kError, "disk full"},
      {Value::Lazy([] { return Value(7); }), Value::Kind::kLazy, "7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.GetKind(), c.kind) << c.text;
    EXPECT_EQ(c.v.Text(), c.text);
  }
  EXPECT_EQ(Value::Lazy([] { return Value(7); }).Resolve().AsInt(), 7);
  // A lazy value that only ever yields itself ends instead of hanging.
  std::function<Value()> forever = [&forever] { return Value::Lazy(forever); };
  EXPECT_EQ(Value::Lazy(forever).Resolve().GetKind(), Value::Kind::kString);
}

TEST(LoggerTest, RecordsCarryTimeLevelMessageAndAttributesInOrder) {
  auto shared = std::make_shared<RecordingHandler::Shared>();
  const Logger logger(std::make_shared<RecordingHandler>(shared, Level::kInfo), FixedTime);
  const Logger child = logger.With({{"stream_id", "s1"}});
  child.Warn("stream ended", {{"cause", "connection_lost"}, {"seconds", 12}});
  logger.Debug("below the level");
  logger.Info("plain");

  ASSERT_EQ(shared->records.size(), 2u);
  const Record& r = shared->records[0];
  EXPECT_EQ(r.level, Level::kWarn);
  EXPECT_EQ(r.message, "stream ended");
  EXPECT_EQ(r.time.time, FixedTime().time);
  ASSERT_EQ(r.attrs.size(), 3u);
  EXPECT_EQ(r.attrs[0].key, "stream_id");
  EXPECT_EQ(r.attrs[1].key, "cause");
  EXPECT_EQ(r.attrs[2].value.AsInt(), 12);
  // The parent is not changed by With.
  EXPECT_TRUE(shared->records[1].attrs.empty());
}

TEST(LoggerTest, DiscardWritesNothingAndIsNeverEnabled) {
  const Logger logger = Logger::Discard().With({{"a", 1}});
  EXPECT_FALSE(logger.Enabled(Level::kError));
  logger.Error("nothing");
}

}  // namespace
}  // namespace velmora::log
