// The one JSON string escape every writer of this system uses.
#pragma once

#include <string>
#include <string_view>

namespace velmora::json {

enum class Escape {
  // The standard escapes plus <, > and & as \u003c, \u003e and \u0026 and U+2028 and U+2029
  // as \u2028 and \u2029: safe to paste into HTML and script. Logs and command output use it.
  kHtmlSafe,
  // Only what JSON demands (quotation mark, backslash, control characters); every other
  // character as its UTF-8. The wire formats that say "<, > and & as themselves" use it.
  kMinimal,
};

// Appends text as a quoted JSON string. Invalid UTF-8 is written as \ufffd in either form, so
// the output is always valid JSON.
void AppendQuoted(std::string& out, std::string_view text, Escape escape = Escape::kHtmlSafe);
inline std::string Quote(std::string_view text, Escape escape = Escape::kHtmlSafe) {
  std::string out;
  AppendQuoted(out, text, escape);
  return out;
}

}  // namespace velmora::json
