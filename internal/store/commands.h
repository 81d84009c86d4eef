// The command texts that messages tell the administrator to run.
#pragma once

#include <string>
#include <string_view>

namespace velmora::store {

// What to add when reading something needed administrator rights.
inline constexpr std::string_view kAdminHint =
    "run it in a terminal opened as administrator (right-click Terminal, Run as administrator)";

// "velmora-connect <args> (in a terminal opened as administrator)".
std::string Cmd(std::string_view args);
// The command that deletes a damaged file.
std::string RemoveCmd(std::string_view path);

}  // namespace velmora::store
