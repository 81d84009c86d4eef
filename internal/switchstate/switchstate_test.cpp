#include "internal/switchstate/switchstate.h"

#include <gtest/gtest.h>

namespace velmora::switchstate {
namespace {

TEST(Switch, Transitions) {
  struct Case {
    std::string_view state, action, want;
    std::string error;
  };
  const Case cases[] = {
      {"on", "on", "on", ""},
      {"on", "off", "off", ""},
      {"on", "pause", "paused", ""},
      {"on", "resume", "on", ""},
      {"paused", "on", "on", ""},
      {"paused", "off", "off", ""},
      {"paused", "pause", "paused", ""},
      {"paused", "resume", "on", ""},
      {"off", "on", "on", ""},
      {"off", "off", "off", ""},
      {"off", "pause", "off", "this computer is turned off"},
      {"off", "resume", "off", "this computer is turned off"},
      {"standby", "pause", "standby", R"(unknown state "standby")"},
      {"paused", "sleep", "paused", R"(unknown action "sleep")"},
      {"on", "a\"b\n", "on", R"(unknown action "a\"b\x0a")"},
  };
  for (const Case& c : cases) {
    const Step step = Next(c.state, c.action);
    EXPECT_EQ(step.state, c.want) << c.state << " " << c.action;
    EXPECT_EQ(step.error ? step.error->Message() : "", c.error) << c.state << " " << c.action;
  }
  EXPECT_TRUE(base::Is(*Next("off", "pause").error, ErrTurnedOff));
}

TEST(Switch, WordsAndFlags) {
  store::Config config;
  config.DeviceID = "d_abcdefghijklmnopqrstuA";
  EXPECT_EQ(Of(config), "on");
  Apply("paused", config);
  EXPECT_TRUE(config.Paused);
  EXPECT_EQ(Of(config), "paused");
  config.Off = true;  // off wins over paused
  EXPECT_EQ(Of(config), "off");
  Apply("on", config);
  EXPECT_FALSE(config.Paused || config.Off);
  EXPECT_EQ(config.DeviceID, "d_abcdefghijklmnopqrstuA");
}

TEST(Switch, AsTheSummaryShowsIt) {
  store::State linked;
  linked.Linked = true;
  EXPECT_EQ(Line(Now(linked)), "on");
  linked.Paused = true;
  EXPECT_EQ(Now(linked).word, "paused");
  EXPECT_EQ(Line(Now(linked)), "paused (connected; the screen cannot be opened)");
  linked.Off = true;
  EXPECT_EQ(Line(Now(linked)),
            "off (turned off on this device; the panel shows the computer offline)");
  for (store::State none : {store::State{}, linked, linked}) {
    none.Linked = false;
    EXPECT_FALSE(Now(none).known);
    EXPECT_EQ(Line(Now(none)), "");
  }
  store::State problem = linked;
  problem.Problem = "config.json is damaged";
  EXPECT_FALSE(Now(problem).known);
}

}  // namespace
}  // namespace velmora::switchstate
