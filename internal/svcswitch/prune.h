// Tidying the install folder after an update was made final.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace velmora::svcswitch {

// Removes, with everything in them, the subfolders of folder whose names are on no keep name
// (compared without case); files stay. A missing folder is no error.
std::vector<base::Error> Prune(const std::string& folder, const std::vector<std::string>& keep);
// Deletes the named files of folder; a missing file is no error.
std::vector<base::Error> RemoveFiles(const std::string& folder,
                                     const std::vector<std::string>& names);

}  // namespace velmora::svcswitch
