// diagnose's and check-screen's argument readers on arbitrary command lines (arguments separated
// by NUL bytes). Besides sanitizer cleanliness: a refused check-screen line ends its complaint
// with the usage line; what either accepts is written nowhere and reads back the same from its
// canonical form, and check-screen's wait lies in 0 to 600 seconds.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/velmora-connect/checkscreen.h"
#include "cmd/velmora-connect/diagnose.h"

using namespace velmora::connect;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

void Seed(void (*add)(const std::uint8_t*, std::size_t), std::string_view line) {
  add(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
}

}  // namespace

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t*, std::size_t)) {
  using namespace std::string_view_literals;
  for (const std::string_view line :
       {"--json"sv, "-json=false"sv, "now"sv, "--verbose"sv, "--json\0extra"sv, "--wait\0005"sv,
        "--wait=600"sv, "--wait\000601"sv, "--wait\0-1"sv, "--wait\0soon"sv, "--help"sv,
        "--\0--json"sv}) {
    Seed(add, line);
  }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Args args;
  if (size > 0) args.emplace_back();
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }

  std::ostringstream err;
  const auto wait = checkScreenArgs(args, err);
  if (!wait) {
    if (!err.str().ends_with("usage: velmora-connect check-screen [--wait SECONDS]\n")) {
      Fail("a refusal without the usage line");
    }
  } else {
    if (!err.str().empty()) Fail("an accepted line wrote something");
    if (wait->count() < 0 || wait->count() > 600) Fail("a wait out of range");
    std::ostringstream again;
    if (checkScreenArgs({"--wait", std::to_string(wait->count())}, again) != wait) {
      Fail("the wait does not read back");
    }
  }

  std::ostringstream derr;
  const auto as_json = diagnoseArgs(args, derr);
  if (as_json) {
    if (!derr.str().empty()) Fail("an accepted diagnose line wrote something");
    std::ostringstream again;
    const Args canonical = *as_json ? Args{"--json"} : Args{};
    if (diagnoseArgs(canonical, again) != as_json) Fail("--json does not read back");
  }
  return 0;
}
