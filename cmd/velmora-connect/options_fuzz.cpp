// The option parser on arbitrary command lines (arguments split at NUL bytes). Besides sanitizer
// cleanliness: what it accepts, given again in one written form (--name=value for each option
// given, then "--" and the rest), parses to the same values and the same rest.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velmora-connect/options.h"

using velmora::connect::Options;

namespace {

struct Values {
  std::string server;
  bool json = false;
  std::int64_t wait = 0;
  std::vector<std::string> rest;
  std::vector<std::string> given;
  bool operator==(const Values&) const = default;
};

bool Parse(const std::vector<std::string>& args, Values& v) {
  Options options("fuzz");
  options.Text("server", &v.server, "a text");
  options.Flag("json", &v.json, "a flag");
  options.Number("wait", &v.wait, "a number");
  std::ostringstream err;
  const bool parsed = options.Parse(args, err) == Options::Outcome::kParsed;
  if (parsed != err.str().empty()) {
    std::fprintf(stderr, "a parse wrote %s\n", parsed ? "on success" : "nothing on failure");
    std::abort();
  }
  v.rest = options.Rest();
  for (const char* name : {"json", "server", "wait"}) {
    if (options.Given(name)) v.given.emplace_back(name);
  }
  return parsed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  for (std::size_t at = 0; at <= text.size();) {
    const auto end = std::min(text.find('\0', at), text.size());
    args.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  Values first;
  if (!Parse(args, first)) return 0;
  std::vector<std::string> again;
  for (const std::string& name : first.given) {
    if (name == "json") again.push_back(std::string("--json=") + (first.json ? "true" : "false"));
    if (name == "server") again.push_back("--server=" + first.server);
    if (name == "wait") again.push_back("--wait=" + std::to_string(first.wait));
  }
  again.emplace_back("--");
  again.insert(again.end(), first.rest.begin(), first.rest.end());
  Values second;
  if (!Parse(again, second) || !(second == first)) {
    std::fprintf(stderr, "a command line read otherwise when written again\n");
    std::abort();
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  using namespace std::string_view_literals;
  for (const std::string_view seed :
       {"--server\0https://a.b\0-json"sv, "-server=x\0--wait=600"sv, "--json=false\0--wait\0-1"sv,
        "extra\0--json"sv, "--\0--json"sv, "-h"sv, "--nope"sv, "--wait=5s"sv, "---json"sv, "-=x"sv,
        "--json\0false"sv}) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
