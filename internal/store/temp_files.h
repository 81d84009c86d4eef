// The temporary files that atomic writes make next to a file: a dot, the file's name, ".tmp-"
// and a decimal number, in the file's folder. Killed writers leave them behind.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "internal/store/fs.h"

namespace velmora::store {

// ".config.json.tmp-" for a path ending in config.json.
std::string TempPrefix(const std::string& path);
// Whether name, an entry of path's folder, is a temporary of path.
bool IsTempOf(std::string_view name, const std::string& path);
// Removes path's temporaries that are at least min_age old (a younger one may belong to a
// writer at work now); with zero, all of them.
void RemoveTemps(const std::string& path, std::chrono::system_clock::duration min_age);
// Removes the temporaries of path that are the file found there under a second name, as a
// writer killed while it published the file left it. No other name is touched.
void DropTempNames(const std::string& path, const fs::Entry& file);

}  // namespace velmora::store
