// proxy show | set <url> [--password-stdin] | clear | test <url> [--password-stdin] [--json]:
// the one proxy the connector reaches its server through, stored in proxy.url, and a test of a
// proxy before it is stored. A password is never taken from the command line; nothing printed
// ever shows the user or the password.
#pragma once

#include "cmd/velmora-connect/dispatch.h"

namespace velmora::connect {

// 0 success (also a test that ran, reached or not), 1 failure, 2 usage or unusable test input.
base::Task<int> proxy(Args args, app a, base::Context ctx);

}  // namespace velmora::connect
