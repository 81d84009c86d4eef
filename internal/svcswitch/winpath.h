// The one rule for the install folder's paths, on every system: "\" and "/" both separate,
// letter case does not tell names apart, and a path that begins with a single "/" (a Linux path
// here) begins at the drive root, like "C:\" on Windows.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velmora::svcswitch {

// (folder, file name) split at the last separator; without one, ("", path).
std::pair<std::string, std::string> splitWin(std::string_view path);
// Whether any segment below the drive root is empty, "." or "..".
bool hasDotOrEmptySegment(std::string_view path);
// A network path (two backslashes first).
bool isUNC(std::string_view path);
// The path without separators at its end; the drive root itself stays.
std::string trimSeparators(std::string_view path);
// The lexical clean form: separators made one, "." dropped, ".." taking its folder away.
std::string cleanPath(std::string_view path);
// The same path after cleaning, ignoring letter case and the kind of separator.
bool samePath(std::string_view a, std::string_view b);
// Names equal ignoring ASCII letter case.
bool sameName(std::string_view a, std::string_view b);
// folder joined with name by this system's separator.
std::string joinPath(std::string_view folder, std::string_view name);

namespace detail {
// "/" here, "\" on Windows.
char nativeSeparator();
}  // namespace detail

}  // namespace velmora::svcswitch
