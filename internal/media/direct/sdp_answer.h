// The offer's data channel transport as this side reads it, and the answer this side writes: one
// data channel section over ICE, DTLS and SCTP; any other section is declined.
#pragma once

#include <gst/sdp/sdp.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace velmora::media::direct {

enum class DtlsSetup { actpass, active, passive };

// What the viewer's offer says of its transport for the data channel section.
struct OfferedTransport {
  std::size_t media_index = 0;
  std::string mid;  // empty when the section has none
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // "sha-256 AB:..." as written; the DTLS layer reads it
  DtlsSetup setup = DtlsSetup::actpass;
  std::uint16_t sctp_port = 5000;
  // The largest message the viewer takes; 0 means no limit.
  std::uint64_t max_message_size = 65536;
};

// Reads the first "webrtc-datachannel" section and the session-level values it inherits; an error
// names the missing or malformed value.
base::Result<OfferedTransport> ReadOffer(const GstSDPMessage& offer);

// This side's transport for the answer.
struct LocalTransport {
  std::string ice_ufrag;
  std::string ice_pwd;
  std::string fingerprint;  // "sha-256 AB:..."
  bool dtls_client = true;
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 262144;
  std::uint64_t session_id = 1;
};

// This side is the DTLS client unless the viewer insists on being one.
constexpr bool AnswerAsDtlsClient(DtlsSetup offered) { return offered != DtlsSetup::active; }

// The answer: every section of the offer in its order, the data channel one accepted with
// trickled candidates to come, every other one declined with port 0.
std::string WriteAnswer(const GstSDPMessage& offer, const OfferedTransport& offered,
                        const LocalTransport& local);

}  // namespace velmora::media::direct
