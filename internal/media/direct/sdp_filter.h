// The viewer's offer before the stack sees it: the stack takes the candidates inside an offer's
// SDP as they stand, so only private IPv4 ones may stay there. The offer is read by the stack's
// own SDP reader, and the message it gives is what the stack is handed: what the filter judged
// is exactly what the stack reads, whatever blanks, tabs or line ends the text holds.
#pragma once

#include <gst/sdp/sdp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/media/direct/address.h"

namespace velmora::media::direct {

struct SdpMessageFree {
  void operator()(GstSDPMessage* message) const { gst_sdp_message_free(message); }
};
using SdpMessage = std::unique_ptr<GstSDPMessage, SdpMessageFree>;

struct PendingCandidate {
  std::size_t media_index = 0;  // which m= section it belonged to, from 0
  Candidate candidate;
};

// A candidate attribute taken out of the offer for good, and why.
struct RefusedCandidate {
  std::string text;  // the attribute's value, as the offer gave it
  std::string why;
};

struct FilteredOffer {
  // The parsed offer; every candidate attribute left in it is admitted, in our own writing.
  SdpMessage sdp;
  // ".local" candidates taken out, to be added once resolved to a private IPv4 address.
  std::vector<PendingCandidate> to_resolve;
  // Candidate attributes removed for good: refused addresses, other transports, malformed ones,
  // and every one outside a media section.
  std::vector<RefusedCandidate> refused;
};

// Keeps the offer's candidate attributes that are UDP over private IPv4, sets ".local" ones aside
// and removes the rest; fails when the offer holds no "m=application ... webrtc-datachannel"
// section (the stack accepts any text as an offer).
base::Result<FilteredOffer> FilterOffer(std::string_view sdp);

// True for an "m=application ... webrtc-datachannel" section.
bool DataChannelSection(const GstSDPMedia& media);

// The message as SDP text.
std::string SdpText(const GstSDPMessage& message);

}  // namespace velmora::media::direct
