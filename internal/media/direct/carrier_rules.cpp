#include "internal/media/direct/carrier_rules.h"

#include "internal/screenproto/frame.h"

namespace velmora::media::direct {

base::Result<std::vector<std::uint8_t>> OneFrame(std::vector<std::uint8_t> message) {
  if (message.size() < screenproto::kHeadSize) {
    return base::Fail(screenproto::violation(screenproto::kBadLength));
  }
  const std::uint32_t length = std::uint32_t{message[1]} << 24 | std::uint32_t{message[2]} << 16 |
                               std::uint32_t{message[3]} << 8 | std::uint32_t{message[4]};
  if (length > screenproto::kMaxPayload) {
    return base::Fail(screenproto::violation(screenproto::kOversize));
  }
  if (message.size() != screenproto::kHeadSize + length) {
    return base::Fail(screenproto::violation(screenproto::kBadLength));
  }
  return message;
}

}  // namespace velmora::media::direct
