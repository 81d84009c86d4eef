// The device key's file, device.key: the 32-byte seed as unpadded base64url and a newline.
#pragma once

#include <string>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/sign/key.h"
#include "internal/store/layout.h"

namespace velmora::store {

// The stored seed; ErrNoKey when there is no key file. A damaged file says how to remove it.
base::Result<base::Secret> LoadKey(const Layout& layout);
// Makes a new seed and stores it; ErrHasKey when a key exists. Returns the fingerprint.
base::Result<std::string> CreateKey(const Layout& layout);
base::Result<std::string> CreateKey(const Layout& layout, const sign::RandomSource& source);
// Stores the given seed, create-only, and returns its fingerprint.
base::Result<std::string> SaveKey(const Layout& layout, const base::Secret& seed);
// Removes device.key; a missing file is no error.
base::Result<void> DeleteKey(const Layout& layout);

}  // namespace velmora::store
