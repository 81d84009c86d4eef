// The C++ viewers' side of the driver's JSON-line protocol (see aiortc_viewer.py): one event per
// line on standard output, and a message's bytes as they are after its "binary_raw" line. Any
// thread may emit: one lock keeps each event whole.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/json.h"

namespace velmora::webrtcviewer {

json::Value Event(std::string_view name);
void Emit(const json::Value& event);
// A received message, stamped with at (MonotonicMicros when the stack gave it).
void EmitMessage(std::span<const std::uint8_t> bytes, std::uint64_t at);
std::uint64_t MonotonicMicros();

// A command's text field by name, empty when it has none.
using Field = std::function<std::string(std::string_view key)>;
// Carries out one command: the error's text, empty when it is done; it may add to the reply.
using Perform =
    std::function<std::string(std::string_view op, const Field& field, json::Value& reply)>;
// Reads the driver's commands, one JSON object per line on standard input, and answers each
// with a "done" or "error" event carrying its id, until "exit" or the end of the input.
void ServeCommands(const Perform& perform);

}  // namespace velmora::webrtcviewer
