// startup on|off|show [--json]: whether the connector service starts with the computer.
#pragma once

#include "cmd/velmora-connect/dispatch.h"

namespace velmora::connect {

// 0 shown, 1 refused or failed, 2 usage. on and off are refused here: the installer sets the
// start type.
int startup(Args args, app a);

}  // namespace velmora::connect
