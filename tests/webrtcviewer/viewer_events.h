// The C++ viewers' side of the driver's JSON-line protocol (see aiortc_viewer.py): one event per
// line on standard output, and a message's bytes as they are after its "binary_raw" line. Any
// thread may emit: one lock keeps each event whole.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "internal/base/json.h"

namespace velmora::webrtcviewer {

json::Value Event(std::string_view name);
void Emit(const json::Value& event);
// A received message, stamped with at (MonotonicMicros when the stack gave it).
void EmitMessage(std::span<const std::uint8_t> bytes, std::uint64_t at);
std::uint64_t MonotonicMicros();

}  // namespace velmora::webrtcviewer
