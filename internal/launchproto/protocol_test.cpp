#include "internal/launchproto/protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::launchproto {
namespace {

constexpr std::string_view kPipe = R"(\\.\pipe\velmora-helper-AAAAAAAAAAAAAAAAAAAA_-)";

std::string Quoted(std::string_view pipe) {
  std::string out;
  for (char c : pipe) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

const std::string kPipeJSON = Quoted(kPipe);

struct RefusedLine {
  std::string line;
  std::string error;
};

TEST(ParseEvent, ReadsEachEvent) {
  struct Case {
    std::string line;
    Event want;
  };
  const Case cases[] = {
      {R"({"ev":"started","pid":4120,"session":1,"desktop":"default"})",
       {.ev = "started", .pid = 4120, .session = 1, .desktop = "default"}},
      {R"({"ev":"failed","word":"no_user"})", {.ev = "failed", .word = "no_user"}},
      {R"({"ev":"exited","word":"stopped"})", {.ev = "exited", .word = "stopped"}},
      {R"({"ev":"exited","word":"exit","code":4294967295})",
       {.ev = "exited", .word = "exit", .code = 4294967295}},
      {R"({"ev":"exited","word":"desktop","code":21,"desktop":"winlogon"})",
       {.ev = "exited", .desktop = "winlogon", .word = "desktop", .code = 21}},
      // Any of the ten words with either event; a null number reads as 0; spaces around.
      {R"( {"ev":"failed","word":"session"} )", {.ev = "failed", .word = "session"}},
      {R"({"ev":"exited","word":"exit","code":null})", {.ev = "exited", .word = "exit"}},
      {R"({"ev":"started","pid":1,"session":null,"desktop":"winlogon"})",
       {.ev = "started", .pid = 1, .desktop = "winlogon"}},
  };
  for (const Case& c : cases) {
    auto event = ParseEvent(c.line);
    ASSERT_TRUE(event) << c.line << ": " << event.error().Message();
    EXPECT_EQ(*event, c.want) << c.line;
  }
}

TEST(ParseEvent, RefusesEachBreachInItsWords) {
  const RefusedLine cases[] = {
      {R"({"ev":"started","pid":7,"desktop":"default"})", "no session"},
      {R"({"ev":"started","pid":0,"session":1,"desktop":"default"})", "started needs a pid"},
      {R"({"ev":"started","pid":"7","session":1,"desktop":"default"})", "started needs a pid"},
      {R"({"ev":"started","session":1,"desktop":"default"})", "started needs a pid"},
      {R"({"ev":"started","pid":7,"session":1,"desktop":"default","word":"exit"})",
       "started does not take word"},
      {R"({"ev":"started","pid":7,"session":1,"desktop":"other"})", "unknown desktop"},
      {R"({"ev":"started","pid":7,"session":1})", "unknown desktop"},
      {R"({"ev":"failed","word":"spawn","code":1})", "failed does not take code"},
      {R"({"ev":"failed","word":"spawn","desktop":"default"})", "failed does not take desktop"},
      {R"({"ev":"failed","word":"desktop"})",
       "desktop goes with the word desktop, and only with it"},
      {R"({"ev":"failed","word":"weird"})", "unknown word"},
      {R"({"ev":"failed","word":7})", "unknown word"},
      {R"({"ev":"failed"})", "unknown word"},
      {R"({"ev":"exited","word":"exited","pid":3})", "exited does not take pid"},
      {R"({"ev":"exited","word":"desktop"})",
       "desktop goes with the word desktop, and only with it"},
      {R"({"ev":"exited","word":"exit","desktop":"default"})",
       "desktop goes with the word desktop, and only with it"},
      {R"({"ev":"exited","word":"desktop","desktop":"attic"})", "unknown desktop"},
      {R"({"ev":"other"})", "unknown event"},
      {R"({"ev":3})", "ev is not a string"},
      {R"({"word":"exit"})", "no ev"},
      // The strict splitting shared with requests.
      {R"({"ev":"failed","ev":"failed","word":"spawn"})", R"(field "ev" twice)"},
      {R"({"ev":"failed","word":"spawn","why":1})", R"(unknown field "why")"},
      {R"({"Ev":"failed"})", R"(unknown field "Ev")"},
      {R"({"ev":"failed","word":"spawn"}{"ev":"failed","word":"spawn"})", "more than one object"},
      {R"({"ev":"failed","word":"spawn"} x)", "more than one object"},
      {"", "not an object"},
      {"   ", "not an object"},
      {R"(["ev","failed"])", "not an object"},
      {R"("started")", "not an object"},
      {R"({"ev":"failed","word":"spawn")", "not an object"},
      {"\xEF\xBB\xBF{\"ev\":\"failed\",\"word\":\"spawn\"}", "not an object"},
  };
  for (const RefusedLine& c : cases) {
    auto event = ParseEvent(c.line);
    ASSERT_FALSE(event) << c.line;
    EXPECT_EQ(event.error().Message(), c.error) << c.line;
  }
}

TEST(ParseEvent, NumbersAreUnsigned32BitIntegers) {
  for (const char* code : {"-1", "1.5", "1e2", "4294967296", "\"3\"", "true"}) {
    const std::string line = std::string(R"({"ev":"exited","word":"exit","code":)") + code + "}";
    auto event = ParseEvent(line);
    ASSERT_FALSE(event) << line;
    // The JSON reader's own words, not one of the protocol's.
    EXPECT_NE(event.error().Message(), "unknown word") << line;
  }
}

TEST(ParseEvent, SyntaxErrorsInsideTheObjectAreTheJSONReaders) {
  auto event = ParseEvent(R"({"ev" "failed","word":"spawn"})");
  ASSERT_FALSE(event);
  EXPECT_NE(event.error().Message(), "not an object");
  // A refusal of a key comes before a fault later in the line.
  event = ParseEvent(R"({"nope":1,"ev" "failed"})");
  ASSERT_FALSE(event);
  EXPECT_EQ(event.error().Message(), R"(unknown field "nope")");
}

TEST(ParseRequest, ReadsStartAndStop) {
  auto start = ParseRequest(R"({"op":"start","pipe":")" + kPipeJSON + R"(","desktop":"winlogon"})");
  ASSERT_TRUE(start) << start.error().Message();
  EXPECT_EQ(*start, (Request{.op = "start", .pipe = std::string(kPipe), .desktop = "winlogon"}));
  auto stop = ParseRequest("{\"op\":\"stop\"}");
  ASSERT_TRUE(stop);
  EXPECT_EQ(*stop, Request{.op = "stop"});
}

TEST(ParseRequest, RefusesEachBreachInItsWords) {
  const std::string pipe = R"("pipe":")" + kPipeJSON + R"(")";
  const RefusedLine cases[] = {
      {R"({"op":"stop",)" + pipe + "}", "stop takes nothing"},
      {R"({"op":"stop","desktop":"default"})", "stop takes nothing"},
      {R"({"op":"start",)" + pipe + "}", "not a desktop"},
      {R"({"op":"start",)" + pipe + R"(,"desktop":7})", "not a desktop"},
      {R"({"op":"start",)" + pipe + R"(,"desktop":"Default"})", "not a desktop"},
      {R"({"op":"start","desktop":"default"})", "no pipe"},
      {R"({"op":"start","pipe":1,"desktop":"default"})", "pipe is not a string"},
      {R"({"op":"start","pipe":"\\\\.\\pipe\\velmora-helper-AAAAAAAAAAAAAAAAAAAAA","desktop":"default"})",
       "not a helper pipe"},
      {R"({"op":"start","pipe":"\\\\.\\pipe\\velmora-other-AAAAAAAAAAAAAAAAAAAAAA","desktop":"default"})",
       "not a helper pipe"},
      {R"({"op":"start","pipe":")" + kPipeJSON + R"(x","desktop":"default"})", "not a helper pipe"},
      {R"({"op":"launch"})", "unknown op"},
      {R"({"pipe":"x"})", "no op"},
      {R"({"op":null})", "op is not a string"},
      {R"({"op":"start","op":"stop"})", R"(field "op" twice)"},
      {R"({"op":"start","code":1})", R"(unknown field "code")"},
      {R"({"op":"stop"}{"op":"stop"})", "more than one object"},
      {"", "not an object"},
      {"[1]", "not an object"},
  };
  for (const RefusedLine& c : cases) {
    auto request = ParseRequest(c.line);
    ASSERT_FALSE(request) << c.line;
    EXPECT_EQ(request.error().Message(), c.error) << c.line;
  }
}

TEST(ValidHelperPipe, TakesOnlyThePrefixAndA22CharacterToken) {
  EXPECT_TRUE(ValidHelperPipe(kPipe));
  EXPECT_TRUE(ValidHelperPipe(R"(\\.\pipe\velmora-helper-0123456789abcdefghijKL)"));
  for (std::string_view name : {
           R"(\\.\pipe\velmora-helper-AAAAAAAAAAAAAAAAAAAAA)",    // 21
           R"(\\.\pipe\velmora-helper-AAAAAAAAAAAAAAAAAAAAAAA)",  // 23
           R"(\\.\pipe\velmora-helper-AAAAAAAAAAAAAAAAAAAAA=)",   // not base64url
           R"(\\.\pipe\velmora-helper-AAAAAAAAAAAAAAAAAAAAA/)",
           R"(\\.\pipe\velmora-helper-AAAAAAAAAAAAAAAAAAAAA )",
           R"(\\.\PIPE\velmora-helper-AAAAAAAAAAAAAAAAAAAAAA)",
           R"(//./pipe/velmora-helper-AAAAAAAAAAAAAAAAAAAAAA)",
           "",
       }) {
    EXPECT_FALSE(ValidHelperPipe(name)) << name;
  }
  EXPECT_FALSE(ValidHelperPipe(std::string(kPipe) + "\n"));
}

TEST(ValidDesktop, TakesTheTwoDesktops) {
  EXPECT_TRUE(ValidDesktop("default"));
  EXPECT_TRUE(ValidDesktop("winlogon"));
  EXPECT_FALSE(ValidDesktop("Winlogon"));
  EXPECT_FALSE(ValidDesktop(""));
  EXPECT_FALSE(ValidDesktop("default "));
}

TEST(Encode, WritesMembersInOrderAndLeavesOutEmptyOnes) {
  EXPECT_EQ(Encode(Request{.op = "stop"}).value(), "{\"op\":\"stop\"}\n");
  EXPECT_EQ(
      Encode(Request{.op = "start", .pipe = std::string(kPipe), .desktop = "default"}).value(),
      R"({"op":"start","pipe":")" + kPipeJSON +
          R"(","desktop":"default"})"
          "\n");
  EXPECT_EQ(Encode(Event{.ev = "started", .pid = 9, .session = 2, .desktop = "winlogon"}).value(),
            "{\"ev\":\"started\",\"pid\":9,\"session\":2,\"desktop\":\"winlogon\"}\n");
  EXPECT_EQ(
      Encode(Event{.ev = "exited", .desktop = "default", .word = "desktop", .code = 20}).value(),
      "{\"ev\":\"exited\",\"desktop\":\"default\",\"word\":\"desktop\",\"code\":20}\n");
  EXPECT_EQ(Encode(Event{.ev = "exited", .word = "exit"}).value(),
            "{\"ev\":\"exited\",\"word\":\"exit\"}\n");
}

TEST(Encode, EveryWrittenEventReadsBack) {
  const Event events[] = {
      {.ev = "started", .pid = 4294967295, .session = 7, .desktop = "default"},
      {.ev = "failed", .word = "no_token"},
      {.ev = "exited", .word = "session", .code = 1},
      {.ev = "exited", .desktop = "winlogon", .word = "desktop", .code = 21},
  };
  for (const Event& event : events) {
    std::string line = Encode(event).value();
    line.pop_back();
    EXPECT_EQ(ParseEvent(line).value(), event) << line;
  }
}

TEST(Encode, RefusesJSONOf512Bytes) {
  // {"op":""} is 9 bytes around the op: the op's length sets the JSON's.
  const std::string fits(511 - 9, 'a');
  auto line = Encode(Request{.op = fits});
  ASSERT_TRUE(line);
  EXPECT_EQ(line->size(), 512U);
  auto too_long = Encode(Request{.op = fits + "a"});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().Message(), "message too long");
}

TEST(ServiceSID, FollowsTheSystemRuleInAnyLetterCase) {
  const std::string trusted = "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
  EXPECT_EQ(ServiceSID("TrustedInstaller"), trusted);
  EXPECT_EQ(ServiceSID("trustedinstaller"), trusted);
  EXPECT_EQ(ServiceSID("TRUSTEDINSTALLER"), trusted);
  EXPECT_EQ(ServiceSID(kConnectorService), ServiceSID("Velmora-Connect"));
  EXPECT_NE(ServiceSID(kConnectorService), ServiceSID(kLauncherService));
}

}  // namespace
}  // namespace velmora::launchproto
