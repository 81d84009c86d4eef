// What the direct path's layers hand down to the wire: the datagrams (SCTP packets, DTLS records)
// that one call produced, in order, so that the layer below can send them together.
#pragma once

#include <cstdint>
#include <span>
#include <utility>

namespace velmora::media::direct {

using Datagrams = std::span<const std::span<const std::uint8_t>>;

// A handler of the datagrams one by one, for the places that have no use for the batch.
template <typename Each>
auto OneByOne(Each each) {
  return [each = std::move(each)](Datagrams datagrams) {
    for (const std::span<const std::uint8_t> datagram : datagrams) each(datagram);
  };
}

}  // namespace velmora::media::direct
