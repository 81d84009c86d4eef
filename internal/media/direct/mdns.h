// A query-only multicast DNS resolver for the viewer's ".local" candidates: one plain A question
// to 224.0.0.251:5353 on each private IPv4 interface, asked from port 5353 by a socket that joined
// the group there (responders answer plain questions to the group only), the first private IPv4
// answer taken. Nothing is ever published or answered, and the system resolver is never asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/media/direct/address.h"

namespace velmora::media::direct {

inline constexpr IPv4 kMdnsGroup{224, 0, 0, 251};
inline constexpr std::uint16_t kMdnsPort = 5353;

// One question, type A, class IN, without the unicast-response bit (which common responders
// ignore).
base::Result<std::vector<std::uint8_t>> EncodeMdnsQuery(std::uint16_t id, std::string_view name);

// The IPv4 addresses a response gives for name (A records of class IN in any section, names
// compared without regard to case), in the order they stand. Anything that is not a well-formed
// response gives none.
std::vector<IPv4> ParseMdnsAnswers(std::span<const std::uint8_t> message, std::string_view name);

// Asks for name on every interface that is up, takes multicast and holds a private IPv4 address,
// and gives the first answered address that is private IPv4. Blocks the calling thread until
// then, until timeout has passed or until stop is asked (errors). Meant for a thread of its own,
// never for a stack thread or the io_context.
base::Result<IPv4> ResolveLocal(std::string_view name, std::chrono::milliseconds timeout,
                                std::stop_token stop = {});

}  // namespace velmora::media::direct
