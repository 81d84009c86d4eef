// velmora-svcmgr [--time-scale=F]: the service manager stand-in; see daemon.h.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "standin/velmora-svcmgr/daemon.h"

int main(int argc, char** argv) {
  velmora::svcmgr::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    constexpr std::string_view kScale = "--time-scale=";
    if (arg.starts_with(kScale)) {
      const std::string value(arg.substr(kScale.size()));
      char* end = nullptr;
      options.time_scale = std::strtod(value.c_str(), &end);
      if (end == value.c_str() || *end != '\0') options.time_scale = 0;
      continue;
    }
    std::fprintf(stderr, "usage: velmora-svcmgr [--time-scale=F]\n");
    return 2;
  }
  const auto run = velmora::svcmgr::Run(options);
  if (!run) {
    std::fprintf(stderr, "velmora-svcmgr: %s\n", run.error().Message().c_str());
    return 1;
  }
  return 0;
}
