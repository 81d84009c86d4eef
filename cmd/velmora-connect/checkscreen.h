// check-screen [--wait SECONDS]: whether the screen server at the screen target answers as a VNC
// server and whether the network reaches it, with the outcome as the exit code. Needs no
// administrator rights and changes nothing.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>

#include "cmd/velmora-connect/app.h"
#include "cmd/velmora-connect/dispatch.h"
#include "internal/base/context.h"

namespace velmora::connect {

// 0 a VNC server answers and only this computer reaches the port, 1 no VNC answer, 2 usage,
// 3 the port is open to the network, 4 an x11vnc without -forever, 5 the ports unknown.
base::Task<int> checkScreen(Args args, app a, base::Context ctx);

// The wait the arguments ask for, 0 to 600 seconds; none after the usage line went to err.
std::optional<std::chrono::seconds> checkScreenArgs(const Args& args, std::ostream& err);

// Asks for the local screen report until one has settled or the wait has passed, every 500 ms
// on the record's clock; whether one was found. This system never makes one.
base::Task<bool> waitScreenReport(const base::Context& ctx, std::chrono::seconds wait,
                                  const app& a);

}  // namespace velmora::connect
