// server show | set <url>: the server this computer uses, and moving it to another one.
#pragma once

#include "cmd/velmora-connect/dispatch.h"

namespace velmora::connect {

// 0 done, 1 refused or failed, 2 usage. set needs administrator rights and leaves the computer
// unlinked with the service stopped.
int server(Args args, app a);

}  // namespace velmora::connect
