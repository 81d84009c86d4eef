// Stop contexts: a context made for one command, ended when the process receives one of the
// given signals and released when the command returns.
#pragma once

#include <csignal>
#include <functional>
#include <span>

#include "internal/base/context.h"

namespace velmora::connect {

// Interrupt, termination, hang-up and quit.
inline constexpr int kStopAll[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Interrupt, termination and hang-up.
inline constexpr int kStopNoQuit[] = {SIGINT, SIGTERM, SIGHUP};
// Interrupt and termination: the foreground run.
inline constexpr int kStopRun[] = {SIGINT, SIGTERM};

inline const base::Error ErrStopSignal("stopped by a signal");

using ContextBody = std::function<base::Task<int>(base::Context ctx)>;

// Runs body on an io_context of its own, with a context that ends (ErrStopSignal) at the first of
// the signals, or never when none is given. While it runs those signals only end the context.
// Tasks still running when body returns are dropped with the io_context.
int runWithStop(std::span<const int> signals, const ContextBody& body);

}  // namespace velmora::connect
