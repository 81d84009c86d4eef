// The one JSON string escape every writer of this system uses.
#pragma once

#include <string>
#include <string_view>

namespace velmora::json {

// Appends text as a quoted JSON string: the standard escapes, <, > and & as \u003c, \u003e and
// \u0026, U+2028 and U+2029 escaped, and invalid UTF-8 replaced by U+FFFD.
void AppendQuoted(std::string& out, std::string_view text);
inline std::string Quote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace velmora::json
