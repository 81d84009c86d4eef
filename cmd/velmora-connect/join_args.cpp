// join's arguments and usage text.
#include <fmt/format.h>

#include "cmd/velmora-connect/join.h"
#include "internal/enrol/text.h"

namespace velmora::connect {
namespace {

// The value of an option given as "--name=value", or as "--name value" (taking the next
// argument whatever it looks like); none when the argument is not this option.
struct Valued {
  bool matched = false;
  bool missing = false;
  std::string value;
};
Valued Take(const Args& args, std::size_t& i, std::initializer_list<std::string_view> names) {
  const std::string& arg = args[i];
  for (const std::string_view name : names) {
    if (arg == name) {
      if (i + 1 >= args.size()) return {true, true, {}};
      return {true, false, args[++i]};
    }
    if (name.starts_with("--") && arg.starts_with(std::string(name) + "=")) {
      return {true, false, arg.substr(name.size() + 1)};
    }
  }
  return {};
}

bool Blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

}  // namespace

base::Result<JoinArgs> parseJoinArgs(const Args& args) {
  JoinArgs parsed;
  bool has_code = false;
  bool server_named = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--browser") {
      return base::Fail(
          base::Error("--browser is not built for this system yet: use the code from the panel"));
    }
    if (arg == "--yes" || arg == "-yes") {
      parsed.yes = true;
      continue;
    }
    if (const Valued v = Take(args, i, {"--server", "-server"}); v.matched) {
      if (v.missing) return base::Fail(base::Error("--server needs an address"));
      parsed.server = v.value;
      server_named = true;
      continue;
    }
    if (const Valued v = Take(args, i, {"--code-file"}); v.matched) {
      if (v.missing) return base::Fail(base::Error("--code-file needs a path"));
      parsed.codeFile = v.value;
      parsed.codeFileGiven = true;
      continue;
    }
    if (const Valued v = Take(args, i, {"--expect-host", "-expect-host"}); v.matched) {
      if (v.missing) return base::Fail(base::Error("--expect-host needs a host"));
      parsed.expectedHost = v.value;
      parsed.expectedHostGiven = true;
      continue;
    }
    if (arg.starts_with("-") && arg.size() >= 2 && !has_code && !enrol::NormalizeCode(arg)) {
      return base::Fail(
          base::Error(fmt::format("unknown option {}", quoteText(enrol::Printable(arg)))));
    }
    if (has_code) return base::Fail(base::Error("give one code only"));
    parsed.code = arg;
    has_code = true;
  }
  if (parsed.codeFileGiven && parsed.codeFile.empty()) {
    return base::Fail(base::Error("--code-file was given an empty path"));
  }
  if (has_code && parsed.codeFileGiven) {
    return base::Fail(base::Error("give the code or --code-file, not both"));
  }
  if (!has_code && !parsed.codeFileGiven) return base::Fail(ErrCodeMissing);
  if (server_named && parsed.server.empty()) {
    return base::Fail(base::Error("--server was given an empty address"));
  }
  if (parsed.expectedHostGiven && Blank(parsed.expectedHost)) {
    return base::Fail(base::Error("--expect-host was given an empty host"));
  }
  return parsed;
}

base::Result<std::string> readCodeFile(std::string_view) {
  return base::Fail(base::Error("--code-file is not available on Windows: give the code"));
}

std::string serverHost(std::string_view server) {
  if (const auto scheme = server.find("://"); scheme != std::string_view::npos) {
    server.remove_prefix(scheme + 3);
  }
  return std::string(server.substr(0, server.find('/')));
}

std::string joinUsage(std::string_view defaultServer) {
  const std::string example = defaultServer.empty() ? "your.server" : serverHost(defaultServer);
  const std::string pad(22, ' ');
  std::string text;
  text += "usage: velmora-connect join XXX-XXX-XXX [--server https://your.server]\n";
  text += std::string(32, ' ') + "[--expect-host HOST --yes]\n";
  text += "\n";
  text +=
      "Links this computer to an velmora account. Get the code in the panel (Add my computer).\n";
  text +=
      "  --server URL        the server to link to (default: the one set on this computer, or "
      "the build's)\n";
  text +=
      "  --expect-host HOST  stop before anything is sent unless the server's host (as join "
      "shows it,\n";
  text += pad + "for example " + example + ", or 127.0.0.1:8080) is exactly this\n";
  text +=
      "  --yes               DANGEROUS: answer yes without asking. Only for automation with no "
      "terminal\n";
  text += pad + "at all (not a pipe typed at a terminal), and only with --expect-host\n";
  text += pad + "matching the server. With stdin at a terminal --yes is ignored and the\n";
  text += pad + "question is asked; with a terminal attached otherwise it is refused.\n";
  text += pad + "A stranger's code then gives a stranger this screen.\n";
  return osText(text);
}

}  // namespace velmora::connect
