// The entry's dispatch: the command words and their handlers.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/velmora-connect/app.h"
#include "internal/base/context.h"

namespace velmora::connect {

using Args = std::vector<std::string>;

// A handler takes the arguments after its word and a copy of the record; its result is the exit
// code. Some also take the stop context made for them.
using PlainHandler = int (*)(Args args, app a);
using ContextHandler = base::Task<int> (*)(Args args, app a, base::Context ctx);

struct Command {
  constexpr Command(std::string_view w, PlainHandler h) : word(w), plain(h) {}
  // No signals: a background context, which never ends.
  constexpr Command(std::string_view w, ContextHandler h, std::span<const int> s = {})
      : word(w), withContext(h), signals(s) {}

  std::string_view word;
  PlainHandler plain = nullptr;
  ContextHandler withContext = nullptr;
  std::span<const int> signals;
};

// Every command word of this system, compared exactly.
std::span<const Command> commands();

// Dispatches on the first argument; an optional "--hold" before it waits for Enter at the end.
int runApp(Args args, const app& a);

// The handlers of this file's own words.
int version(Args args, app a);
int screenAgent(Args args, app a);
int screenGuard(Args args, app a);

}  // namespace velmora::connect
