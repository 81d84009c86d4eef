// Reads the owner and access list of a file or folder from the system, in the form that
// CheckPrivate and CheckNotWritable judge.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"
#include "internal/winacl/acl.h"

namespace velmora::winacl {

// The owner or access list may not be read by this process.
inline const base::Error ErrAccessDenied("access denied");

// An open file or folder: a descriptor on Linux, a handle elsewhere.
using NativeHandle = std::intptr_t;

// The entry at path itself; a final link is described, never followed.
base::Result<Description> DescribePath(const std::string& path);
// The open file or folder.
base::Result<Description> DescribeHandle(NativeHandle handle);

}  // namespace velmora::winacl
