// The data channel establishment messages (RFC 8832) that open a channel on an SCTP stream:
// DATA_CHANNEL_OPEN from the opener, DATA_CHANNEL_ACK in answer, both carried with PPID 50.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace velmora::media::direct {

inline constexpr std::uint32_t kPpidDcep = 50;

// How a channel delivers: every message, or within a number of retransmissions, or within a
// lifetime in milliseconds (the open message's reliability parameter).
enum class Reliability : std::uint8_t { reliable, retransmits, lifetime };

struct DcepOpen {
  bool ordered = true;
  Reliability reliability = Reliability::reliable;
  std::uint16_t priority = 0;
  std::uint32_t reliability_parameter = 0;
  std::string label;     // as sent; not checked for UTF-8
  std::string protocol;  // as sent

  bool operator==(const DcepOpen&) const = default;
};

struct DcepAck {
  bool operator==(const DcepAck&) const = default;
};

using DcepMessage = std::variant<DcepOpen, DcepAck>;

// Reads one message whole: a truncated one, one with bytes past its end, or an unknown message
// or channel type is an error that says which.
base::Result<DcepMessage> ReadDcep(std::span<const std::uint8_t> message);
std::vector<std::uint8_t> WriteDcep(const DcepMessage& message);

}  // namespace velmora::media::direct
