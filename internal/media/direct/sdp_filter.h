// The viewer's offer before the stack sees it: the stack takes the candidates inside an offer's
// SDP as they stand, so only private IPv4 ones may stay there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/media/direct/address.h"

namespace velmora::media::direct {

struct PendingCandidate {
  std::size_t media_index = 0;  // which m= section it belonged to, from 0
  Candidate candidate;
};

struct FilteredOffer {
  std::string sdp;
  // ".local" candidates taken out, to be added once resolved to a private IPv4 address.
  std::vector<PendingCandidate> to_resolve;
  // Candidate lines removed for good: refused addresses, other transports, malformed lines.
  std::size_t dropped = 0;
};

// Keeps the offer's candidate lines that are UDP over private IPv4, sets ".local" ones aside and
// removes the rest; fails when the offer holds no "m=application ... webrtc-datachannel" section
// (the stack accepts any text as an offer).
base::Result<FilteredOffer> FilterOffer(std::string_view sdp);

}  // namespace velmora::media::direct
