// The WebRTC stack's own reader of a candidate, for the fuzz targets' property: what the stack
// would take from a candidate attribute must be UDP over a private IPv4 address.
#pragma once

#include <nice/agent.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/media/direct/address.h"

namespace velmora::media::direct::fuzz {

// Aborts when the stack reads the candidate line ("a=candidate:...") as anything but UDP over a
// private IPv4 address; a line it refuses to read is fine.
inline void StackReadsOnlyPrivateUdp(const std::string& line) {
  static NiceAgent* const agent = nice_agent_new(nullptr, NICE_COMPATIBILITY_RFC5245);
  NiceCandidate* read = nice_agent_parse_remote_candidate_sdp(agent, 1, line.c_str());
  if (read == nullptr) return;
  bool safe =
      read->transport == NICE_CANDIDATE_TRANSPORT_UDP && nice_address_ip_version(&read->addr) == 4;
  if (safe) {
    sockaddr_in inet{};
    nice_address_copy_to_sockaddr(&read->addr, reinterpret_cast<sockaddr*>(&inet));
    IPv4 address{};
    std::memcpy(address.data(), &inet.sin_addr, address.size());
    safe = privateIPv4(address);
  }
  nice_candidate_free(read);
  if (!safe) {
    std::fprintf(stderr, "the stack reads a candidate that takes no part: %s\n", line.c_str());
    std::abort();
  }
}

}  // namespace velmora::media::direct::fuzz
