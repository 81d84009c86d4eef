// The dispatch on arbitrary command lines (arguments separated by NUL bytes). Besides sanitizer
// cleanliness: a word outside the table is refused with exit code 2 and its text quoted so that
// reading the quotes back gives the word itself, the usage after it; --hold first always ends
// with the prompt. Words whose handlers do real work are left out.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velmora-connect/app.h"
#include "cmd/velmora-connect/dispatch.h"

using namespace velmora::connect;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Reads a quoted text back: the reference for quoteText's escapes.
bool Unquote(std::string_view quoted, std::string* out) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  quoted = quoted.substr(1, quoted.size() - 2);
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i == quoted.size()) return false;
    switch (quoted[i]) {
      case '"':
        *out += '"';
        break;
      case '\\':
        *out += '\\';
        break;
      case 'a':
        *out += '\a';
        break;
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'v':
        *out += '\v';
        break;
      case 'x': {
        if (i + 2 >= quoted.size()) return false;
        const std::string hex(quoted.substr(i + 1, 2));
        char* end = nullptr;
        const long value = std::strtol(hex.c_str(), &end, 16);
        if (end != hex.c_str() + 2) return false;
        *out += static_cast<char>(value);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// Only the words whose handlers print and return.
bool Harmless(const std::string& word) {
  for (const Command& command : commands()) {
    if (command.word == word) {
      return word == "version" || word == "screen-agent" || word == "screen-guard";
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back() += static_cast<char>(data[i]);
    }
  }
  if (size == 0) args.clear();
  const bool hold = !args.empty() && args.front() == "--hold";
  const std::size_t at = hold ? 1 : 0;
  if (args.size() > at && !Harmless(args[at])) return 0;

  std::ostringstream out;
  std::ostringstream err;
  std::istringstream in("\n");
  app a;
  a.out = &out;
  a.errOut = &err;
  a.in = &in;
  a.version = "1.75.0";
  const int code = runApp(args, a);
  const std::string usage = osText(usageText());
  if (hold && !out.str().ends_with("\nPress Enter to close this window.")) Fail("no prompt");
  if (args.size() <= at) {
    if (code != 2 || err.str() != usage) Fail("no command without the usage");
    return 0;
  }
  const std::string& word = args[at];
  bool known = false;
  for (const Command& command : commands()) known = known || command.word == word;
  if (known) {
    if (code != (word == "version" ? 0 : 2)) Fail("a known word's code changed");
    return 0;
  }
  const std::string head = "unknown command ";
  const std::string& text = err.str();
  if (code != 2 || !text.starts_with(head) || !text.ends_with("\n\n" + usage)) {
    Fail("an unknown word without its refusal");
  }
  std::string back;
  const std::string quoted = text.substr(head.size(), text.size() - head.size() - usage.size() - 2);
  if (!Unquote(quoted, &back) || back != word) Fail("the word does not read back from its quotes");
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t*, std::size_t)) {
  const std::string seeds[] = {
      std::string("version"),
      std::string("--hold"),
      std::string("--hold\0--hold", 14),
      std::string("Run"),
      std::string("VERSION\0x", 9),
      std::string("screen-agent\0up", 15),
      std::string("bogus\t\"word\"\x7f\\"),
      std::string(""),
  };
  for (const std::string& seed : seeds) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
