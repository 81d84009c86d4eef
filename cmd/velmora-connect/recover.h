// The recover command's handler.
#pragma once

#include "cmd/velmora-connect/dispatch.h"
#include "cmd/velmora-connect/update.h"

namespace velmora::connect {

// 0: nothing to recover, or recovered; 1: not elevated or failed; 2: an argument; 3: the
// services could not all be put back.
int recoverUpdate(Args args, app a);
int recoverWith(Args args, app a, const updateSystem& sys);

}  // namespace velmora::connect
