// The two file reads of the manifest check, one platform file each.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace velmora::pkgmanifest {

// The whole file.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace velmora::pkgmanifest
