// Error values of the device key and of signing, tested by identity with base::Is().
#pragma once

#include "internal/base/error.h"

namespace velmora::sign {

inline const base::Error ErrNoKey("this computer has no key yet");
inline const base::Error ErrHasKey("this computer already has a key");
inline const base::Error ErrBadArgument("sign: bad argument");

}  // namespace velmora::sign
