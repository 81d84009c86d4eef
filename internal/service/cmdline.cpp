#include "internal/service/cmdline.h"

namespace velmora::service {
namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string QuoteArg(std::string_view arg) {
  bool blank = arg.empty();
  for (char c : arg) blank = blank || Blank(c);
  std::string out;
  if (blank) out += '"';
  std::size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') out.append(slashes + 1, '\\');
      slashes = 0;
    }
    out += c;
  }
  if (blank) {
    out.append(slashes, '\\');
    out += '"';
  }
  return out;
}

std::string JoinArgs(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& arg : args) {
    if (!out.empty()) out += ' ';
    out += QuoteArg(arg);
  }
  return out;
}

std::vector<std::string> SplitCommandLine(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (i < line.size() && Blank(line[i])) ++i;
  if (i == line.size()) return args;

  // The program name: no escapes, so a folder's trailing backslash never eats the quote.
  std::string program;
  if (line[i] == '"') {
    const std::size_t end = line.find('"', i + 1);
    program = line.substr(i + 1, end == std::string_view::npos ? end : end - i - 1);
    i = end == std::string_view::npos ? line.size() : end + 1;
  } else {
    while (i < line.size() && !Blank(line[i])) program += line[i++];
  }
  args.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && Blank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    std::size_t slashes = 0;
    for (; i < line.size(); ++i) {
      const char c = line[i];
      if (c == '\\') {
        ++slashes;
        continue;
      }
      if (c == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2 == 1) {
          arg += '"';
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';
          ++i;
          quoted = false;
        } else {
          quoted = !quoted;
        }
        slashes = 0;
        continue;
      }
      arg.append(slashes, '\\');
      slashes = 0;
      if (Blank(c) && !quoted) break;
      arg += c;
    }
    arg.append(slashes, '\\');
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace velmora::service
