// Error values of the state folder and its files, tested by identity with base::Is().
#pragma once

#include "internal/base/error.h"
#include "internal/sign/errors.h"
#include "internal/store/commands.h"

namespace velmora::store {

inline const base::Error ErrNotSetUp("this computer is not set up yet: run `" + Cmd("install") +
                                     "` first");
inline const base::Error ErrLinkPoint("a link or reparse point");

// The key's errors belong to signing; they are the same values here.
using sign::ErrBadArgument;
using sign::ErrHasKey;
using sign::ErrNoKey;

}  // namespace velmora::store
