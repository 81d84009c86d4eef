// What the data channel's carrier holds its messages and its sender to, apart from the stack: a
// message is exactly one whole screen/1 frame, and the channel is congested past 4 MiB waiting.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"

namespace velmora::media::direct {

inline constexpr std::uint64_t kCongestedAbove = 4194304;

// The message as a frame when it holds exactly one (a text message arrives here empty):
// "oversize" for a length field above the largest payload, whatever the message's size;
// "bad_length" for fewer than 5 bytes or a size that is not 5 more than the length field.
// Unlike the relay stream, a message never carries part of a frame or several frames.
base::Result<std::vector<std::uint8_t>> OneFrame(std::vector<std::uint8_t> message);

// True when more than 4 MiB wait to be sent; exactly 4 MiB is not congested.
constexpr bool Congested(std::uint64_t buffered) { return buffered > kCongestedAbove; }

}  // namespace velmora::media::direct
