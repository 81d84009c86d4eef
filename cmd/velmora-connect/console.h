// The console of the commands that ask questions, and the facts of the process they print.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "internal/base/error.h"

namespace velmora::connect::console {

// The standard-input handle.
inline constexpr int kStandardInput = 0;

std::istream& StandardInput();
// Standard input is a console whose mode can be read.
bool StdinIsTerminal();
// The process has a console of its own.
bool HasControllingTerminal();
// Switches echo off on the console input and keeps line input and the interrupt keys; the
// result puts the old mode back.
base::Result<std::function<base::Result<void>()>> EchoOff(int input);
// Discards what was typed ahead.
base::Result<void> FlushInput(int input);
// The computer's host name; empty when it cannot be read.
std::string Hostname();

}  // namespace velmora::connect::console
