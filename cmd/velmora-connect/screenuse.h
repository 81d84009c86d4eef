// screen use <name>: the screen method chosen by hand, or the choice handed back with auto.
#pragma once

#include "cmd/velmora-connect/dispatch.h"

namespace velmora::connect {

// 0 stored, 1 refused or failed, 2 usage or not a name. Needs administrator rights and a
// config.json; records the choice only, the service is not restarted.
int screenCommand(Args args, app a);

}  // namespace velmora::connect
