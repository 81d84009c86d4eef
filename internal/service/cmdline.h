// Command lines as Windows writes and reads them: one text for a program and its arguments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::service {

// One argument in the standard quoting: in double quotes when it is empty or holds a blank or a
// tab; a double quote in it is escaped with a backslash, and the backslashes before an escaped
// quote (or before the closing quote) are doubled.
std::string QuoteArg(std::string_view arg);
// The arguments quoted one by one and joined with blanks.
std::string JoinArgs(const std::vector<std::string>& args);

// The arguments of a command line by the system's rules: the program name runs to the next
// blank or tab, or inside double quotes to the next quote, and takes no escapes; in the other
// arguments 2n backslashes before a quote give n and toggle quoting, 2n+1 give n and a literal
// quote, and a doubled quote inside quotes gives a literal quote and ends the quoting. An empty
// line gives no arguments.
std::vector<std::string> SplitCommandLine(std::string_view line);

}  // namespace velmora::service
