// status [--json]: what the connector on this computer looks like, changing nothing.
#pragma once

#include <string>

#include "cmd/velmora-connect/app.h"
#include "cmd/velmora-connect/dispatch.h"
#include "internal/store/summary.h"

namespace velmora::connect {

int status(Args args, app a);

// The server and where it comes from; the stored proxy (none: the environment's is used); the
// connection in words.
std::string describeServer(const store::State& state);
std::string describeProxy(const std::string& shown);
std::string connectionWord(const store::State& state, const std::string& configPath);

}  // namespace velmora::connect
