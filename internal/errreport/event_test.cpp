#include "internal/errreport/event.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace velmora::errreport {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

TEST(EncodeEvent, ExactBytes) {
  Event event{.event_id = "0123456789abcdef0123456789abcdef",
              .timestamp = system_clock::time_point(seconds(1'700'000'000) + microseconds(250'000)),
              .environment = "staging",
              .release = "1.75.0",
              .type = "error",
              .value = "a <b> & \"c\"\n",
              .tags = {{"os", "windows"}, {"source", "helper.exit"}},
              .extra = {{"stack", "f()\ng()"}}};
  EXPECT_EQ(
      EncodeEvent(event).value(),
      R"J({"event_id":"0123456789abcdef0123456789abcdef","timestamp":1700000000.25,)J"
      R"J("platform":"native","level":"error","logger":"velmora-connect",)J"
      R"J("environment":"staging","release":"1.75.0",)J"
      R"J("exception":{"values":[{"type":"error","value":"a \u003cb\u003e \u0026 \"c\"\n"}]},)J"
      R"J("tags":{"os":"windows","source":"helper.exit"},"extra":{"stack":"f()\ng()"}})J");

  event.extra.clear();
  const std::string without = EncodeEvent(event).value();
  EXPECT_EQ(without.find("extra"), std::string::npos);
  EXPECT_TRUE(without.ends_with(R"J("tags":{"os":"windows","source":"helper.exit"}})J"));
}

TEST(FormatTimestamp, Fractions) {
  const auto at = [](std::int64_t us) { return system_clock::time_point(microseconds(us)); };
  EXPECT_EQ(FormatTimestamp(at(1'700'000'000'000'000)), "1700000000");
  EXPECT_EQ(FormatTimestamp(at(1'700'000'000'000'001)), "1700000000.000001");
  EXPECT_EQ(FormatTimestamp(at(1'700'000'000'120'000)), "1700000000.12");
  EXPECT_EQ(FormatTimestamp(at(-1'500'000)), "-1.5");
}

TEST(NewID, ThirtyTwoHexDigits) {
  const std::string a = NewID().value();
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{32}")) << a;
  EXPECT_NE(a, NewID().value());
}

}  // namespace
}  // namespace velmora::errreport
