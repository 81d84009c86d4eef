// join's argument reader on arbitrary command lines (arguments separated by NUL bytes). Besides
// sanitizer cleanliness: every refusal is one of the reader's own texts, and what it accepts,
// written back in the options' one canonical form, reads back the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/velmora-connect/join.h"

using namespace velmora::connect;

namespace {

bool KnownRefusal(const std::string& text) {
  static constexpr std::string_view kTexts[] = {
      "--browser is not built for this system yet: use the code from the panel",
      "--server needs an address",
      "--code-file needs a path",
      "--expect-host needs a host",
      "give one code only",
      "--code-file was given an empty path",
      "give the code or --code-file, not both",
      "the code is missing",
      "--server was given an empty address",
      "--expect-host was given an empty host",
  };
  for (const std::string_view known : kTexts) {
    if (text == known) return true;
  }
  return text.starts_with("unknown option \"");
}

bool Same(const JoinArgs& a, const JoinArgs& b) {
  return a.code == b.code && a.server == b.server && a.codeFile == b.codeFile &&
         a.codeFileGiven == b.codeFileGiven && a.expectedHost == b.expectedHost &&
         a.expectedHostGiven == b.expectedHostGiven && a.yes == b.yes;
}

}  // namespace

extern "C" void VelmoraFuzzSeeds(void (*add)(const uint8_t*, size_t)) {
  for (const std::string_view seed :
       {std::string_view("7kq\0m2x\0009vd", 11), std::string_view("-7KQM2X9VD"),
        std::string_view("CODE\0--server=", 14), std::string_view("--code-file\0p", 13),
        std::string_view("CODE\0--expect-host\0  ", 21), std::string_view("--yes\0-server\0x", 15),
        std::string_view("CODE\0--server\0https://h.example\0--expect-host=h.example\0-yes", 59)}) {
    add(reinterpret_cast<const uint8_t*>(seed.data()), seed.size());
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Args args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (true) {
    const auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto parsed = parseJoinArgs(args);
  if (!parsed) {
    if (!KnownRefusal(parsed.error().Message())) std::abort();
    return 0;
  }
  Args canonical;
  if (!parsed->codeFileGiven) canonical.push_back(parsed->code);
  if (!parsed->server.empty()) canonical.push_back("--server=" + parsed->server);
  if (parsed->codeFileGiven) canonical.push_back("--code-file=" + parsed->codeFile);
  if (parsed->expectedHostGiven) canonical.push_back("--expect-host=" + parsed->expectedHost);
  if (parsed->yes) canonical.push_back("--yes");
  const auto again = parseJoinArgs(canonical);
  if (!again || !Same(*parsed, *again)) std::abort();
  return 0;
}
