#include "internal/media/direct/dcep.h"

#include <algorithm>
#include <limits>

namespace velmora::media::direct {

namespace {

constexpr std::uint8_t kOpen = 0x03;
constexpr std::uint8_t kAck = 0x02;
constexpr std::uint8_t kUnorderedBit = 0x80;
constexpr std::size_t kOpenHead = 12;

std::uint32_t readBig(std::span<const std::uint8_t> bytes) {
  std::uint32_t value = 0;
  for (const std::uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

void putBig(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) {
    out.push_back(static_cast<std::uint8_t>(value >> shift));
  }
}

}  // namespace

base::Result<DcepMessage> ReadDcep(std::span<const std::uint8_t> message) {
  if (message.empty()) return base::Fail("the data channel message is empty");
  if (message[0] == kAck) {
    if (message.size() != 1) {
      return base::Fail("the data channel acknowledgement has {} bytes, not 1", message.size());
    }
    return DcepAck{};
  }
  if (message[0] != kOpen) {
    return base::Fail("unknown data channel message type 0x{:02x}", message[0]);
  }
  if (message.size() < kOpenHead) {
    return base::Fail("the data channel open message is cut short at {} bytes", message.size());
  }
  DcepOpen open;
  const std::uint8_t type = message[1];
  open.ordered = (type & kUnorderedBit) == 0;
  switch (type & ~kUnorderedBit) {
    case 0x00:
      open.reliability = Reliability::reliable;
      break;
    case 0x01:
      open.reliability = Reliability::retransmits;
      break;
    case 0x02:
      open.reliability = Reliability::lifetime;
      break;
    default:
      return base::Fail("unknown data channel type 0x{:02x}", type);
  }
  open.priority = static_cast<std::uint16_t>(readBig(message.subspan(2, 2)));
  open.reliability_parameter = readBig(message.subspan(4, 4));
  const std::size_t label = readBig(message.subspan(8, 2));
  const std::size_t protocol = readBig(message.subspan(10, 2));
  if (message.size() != kOpenHead + label + protocol) {
    return base::Fail("the data channel open message has {} bytes where its lengths make {}",
                      message.size(), kOpenHead + label + protocol);
  }
  const auto text = [&](std::size_t at, std::size_t size) {
    const auto part = message.subspan(at, size);
    return std::string(part.begin(), part.end());
  };
  open.label = text(kOpenHead, label);
  open.protocol = text(kOpenHead + label, protocol);
  return open;
}

std::vector<std::uint8_t> WriteDcep(const DcepMessage& message) {
  if (std::holds_alternative<DcepAck>(message)) return {kAck};
  const auto& open = std::get<DcepOpen>(message);
  // Longer texts have no form on the wire: they are cut at the length field's limit.
  constexpr std::size_t kLimit = std::numeric_limits<std::uint16_t>::max();
  const std::size_t label = std::min(open.label.size(), kLimit);
  const std::size_t protocol = std::min(open.protocol.size(), kLimit);
  std::vector<std::uint8_t> out;
  out.reserve(kOpenHead + label + protocol);
  out.push_back(kOpen);
  out.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(open.reliability) |
                                          (open.ordered ? 0 : kUnorderedBit)));
  putBig(out, open.priority, 2);
  putBig(out, open.reliability_parameter, 4);
  putBig(out, static_cast<std::uint32_t>(label), 2);
  putBig(out, static_cast<std::uint32_t>(protocol), 2);
  out.insert(out.end(), open.label.begin(),
             open.label.begin() + static_cast<std::ptrdiff_t>(label));
  out.insert(out.end(), open.protocol.begin(),
             open.protocol.begin() + static_cast<std::ptrdiff_t>(protocol));
  return out;
}

}  // namespace velmora::media::direct
