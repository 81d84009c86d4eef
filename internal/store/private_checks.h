// The checks that the folder and each state file pass before they are trusted, and their texts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/store/fs.h"
#include "internal/winacl/acl.h"

namespace velmora::store {

// The folder permission check on the entry found at path: no link, and private.
base::Result<void> CheckFolderEntry(const std::string& path, const fs::Entry& entry);
// The file check: a private regular file, or none when the name is free.
base::Result<std::optional<fs::Entry>> CheckFile(const std::string& path);
// An owner and access list, as read from path or from the open file, judged by CheckPrivate.
base::Result<void> CheckDescription(const std::string& path,
                                    const base::Result<winacl::Description>& described);

base::Error NotRegular(const std::string& path);
base::Error TooLarge(const std::string& path, std::size_t limit);
base::Error CannotRead(const std::string& path);
base::Error TooManyLinks(const std::string& path, std::uint64_t links);

}  // namespace velmora::store
