#include "screen-helper/src/command_line.h"

#include <fmt/format.h>

namespace velmora::helper {
namespace {

// The length of the UTF-8 sequence at the start of text, or 0 when it is not valid.
std::size_t SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  uint32_t code = 0;
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xc0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3f);
  }
  const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
  const bool surrogate = code >= 0xd800 && code <= 0xdfff;
  if (overlong || surrogate || code > 0x10ffff) return 0;
  return length;
}

uint32_t DecodeSequence(std::string_view sequence) {
  if (sequence.size() == 1) return static_cast<unsigned char>(sequence[0]);
  uint32_t code = static_cast<unsigned char>(sequence[0]) & (0x7f >> sequence.size());
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    code = (code << 6) | (static_cast<unsigned char>(sequence[i]) & 0x3f);
  }
  return code;
}

Refusal UnknownArguments(std::span<const std::string> args) {
  std::string list = "[";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i != 0) list += ", ";
    list += QuoteArgument(args[i]);
  }
  list += "]";
  return {fmt::format("velmora-screen: unknown or missing arguments: {}\n{}", list, kUsage)};
}

}  // namespace

std::string QuoteArgument(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const std::size_t length = SequenceLength(text);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    const uint32_t code = DecodeSequence(text.substr(0, length));
    switch (code) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (code < 0x20 || code == 0x7f) {
          out += fmt::format("\\x{:02x}", code);
        } else if ((code >= 0x80 && code < 0xa0) || code == 0x2028 || code == 0x2029 ||
                   code == 0xfeff) {
          out += fmt::format("\\u{:04x}", code);
        } else {
          out += text.substr(0, length);
        }
    }
    text.remove_prefix(length);
  }
  out += "\"";
  return out;
}

CommandLine ParseCommandLine(std::span<const std::string> args) {
  switch (args.size()) {
    case 1:
      if (args[0] == "--version") return VersionInquiry{};
      if (args[0] == "--self-check") return SelfCheckInquiry{};
      break;
    case 2:
      if (args[0] == "--connect") return ConnectCommand{args[1], std::nullopt};
      break;
    case 4:
      if (args[0] == "--connect" && args[2] == "--desktop") {
        const std::optional<DesktopChoice> desktop = ParseDesktopChoice(args[3]);
        if (!desktop) {
          return Refusal{fmt::format("velmora-screen: unknown desktop {}\n{}",
                                     QuoteArgument(args[3]), kUsage)};
        }
        return ConnectCommand{args[1], desktop};
      }
      break;
    case 6:
      if (args[0] == "--connect" && args[2] == "--x11-socket" && args[4] == "--x11-uid") {
        return Refusal{fmt::format(
            "velmora-screen: --x11-socket needs an absolute path and --x11-uid a uid, on Linux\n{}",
            kUsage)};
      }
      break;
  }
  return UnknownArguments(args);
}

}  // namespace velmora::helper
