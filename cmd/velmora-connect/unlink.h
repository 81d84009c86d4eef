// unlink [--yes] [--device ID]: ends the link between this computer and its account. The server
// is told before anything here is deleted; the local clean-up happens even when telling it
// fails (exit code 9), and the service is started again in every outcome after it was stopped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cmd/velmora-connect/dispatch.h"
#include "internal/base/secret.h"

namespace velmora::connect {

// 0 unlinked (or not linked), 1 refused or failed (also interrupted), 2 usage or no terminal to
// ask on, 3 not answered yes, 9 unlinked here but the server was not told, 10 a 0 or 9 whose
// service did not start again.
base::Task<int> unlink(Args args, app a, base::Context ctx);

// Tells the server that the computer leaves, within the record's unlink bound: nothing when it
// confirmed the removal, else the sentence for the administrator.
base::Task<std::string> tellServerUnlink(const base::Context& ctx, std::string server,
                                         std::string device_id,
                                         const std::optional<base::Secret>& seed, const app& a);

// The host of the server URL with its port, or the whole text when it does not parse.
std::string hostOf(std::string_view server);

}  // namespace velmora::connect
