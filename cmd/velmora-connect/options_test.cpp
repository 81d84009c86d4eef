#include "cmd/velmora-connect/options.h"

#include <gtest/gtest.h>

#include <sstream>

namespace velmora::connect {
namespace {

struct Parsed {
  Options::Outcome outcome;
  std::string server;
  bool json = false;
  std::int64_t wait = 0;
  std::vector<std::string> rest;
  std::string err;
};

Parsed Parse(const std::vector<std::string>& args) {
  Parsed p{};
  Options options("check-screen");
  options.Text("server", &p.server, "the server to link to");
  options.Flag("json", &p.json, "print the state as JSON");
  options.Number("wait", &p.wait, "wait up to this many seconds");
  std::ostringstream err;
  p.outcome = options.Parse(args, err);
  p.rest = options.Rest();
  p.err = err.str();
  return p;
}

TEST(Options, ReadsEveryForm) {
  using O = Options::Outcome;
  const struct {
    std::vector<std::string> args;
    O outcome;
    std::string server;
    bool json;
    std::int64_t wait;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, O::kParsed, "", false, 0, {}},
      {{"--server", "https://a.b", "-json"}, O::kParsed, "https://a.b", true, 0, {}},
      {{"-server=x", "--wait=600"}, O::kParsed, "x", false, 600, {}},
      {{"--json=false", "--wait", "-1"}, O::kParsed, "", false, -1, {}},
      {{"--json=T"}, O::kParsed, "", true, 0, {}},
      // Parsing stops at the first plain argument, at a lone dash and after "--".
      {{"extra", "--json"}, O::kParsed, "", false, 0, {"extra", "--json"}},
      {{"--json", "extra"}, O::kParsed, "", true, 0, {"extra"}},
      {{"-", "--json"}, O::kParsed, "", false, 0, {"-", "--json"}},
      {{"--", "--json"}, O::kParsed, "", false, 0, {"--json"}},
      // A yes/no option never takes the next argument as its value.
      {{"--json", "false"}, O::kParsed, "", true, 0, {"false"}},
      {{"-h"}, O::kHelp, "", false, 0, {}},
      {{"--help", "--json"}, O::kHelp, "", false, 0, {}},
      {{"--nope"}, O::kError, "", false, 0, {}},
      {{"--server"}, O::kError, "", false, 0, {}},
      {{"--wait", "soon"}, O::kError, "", false, 0, {}},
      {{"--wait=5s"}, O::kError, "", false, 0, {}},
      {{"--wait="}, O::kError, "", false, 0, {}},
      {{"--json=maybe"}, O::kError, "", false, 0, {}},
      {{"---json"}, O::kError, "", false, 0, {}},
      {{"-=x"}, O::kError, "", false, 0, {}},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << shown << p.err;
    if (c.outcome != O::kParsed) continue;
    EXPECT_EQ(p.server, c.server) << shown;
    EXPECT_EQ(p.json, c.json) << shown;
    EXPECT_EQ(p.wait, c.wait) << shown;
    EXPECT_EQ(p.rest, c.rest) << shown;
    EXPECT_EQ(p.err, "") << shown;
  }
}

TEST(Options, ComplaintsComeWithTheOptionList) {
  const std::string list =
      "options of check-screen:\n"
      "  --json\n        print the state as JSON\n"
      "  --server TEXT\n        the server to link to\n"
      "  --wait NUMBER\n        wait up to this many seconds\n";
  EXPECT_EQ(Parse({"-h"}).err, list);
  EXPECT_EQ(Parse({"--nope=1"}).err, "unknown option: -nope\n" + list);
  EXPECT_EQ(Parse({"--server"}).err, "option needs a value: -server\n" + list);
  EXPECT_EQ(Parse({"--wait", "soon"}).err,
            "invalid value \"soon\" for option -wait: not a whole number\n" + list);
}

TEST(Options, TellsWhatWasGiven) {
  std::string server = "kept";
  Options options("install");
  options.Text("server", &server, "the server to link to");
  std::ostringstream err;
  ASSERT_EQ(options.Parse({}, err), Options::Outcome::kParsed);
  EXPECT_FALSE(options.Given("server"));
  EXPECT_EQ(server, "kept");
  ASSERT_EQ(options.Parse({"--server="}, err), Options::Outcome::kParsed);
  EXPECT_TRUE(options.Given("server"));
  EXPECT_EQ(server, "");
}

}  // namespace
}  // namespace velmora::connect
