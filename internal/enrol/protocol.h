// The number of the link protocol that this connector speaks.
#pragma once

namespace velmora::enrol {

inline constexpr int kLinkProtocol = 1;

}  // namespace velmora::enrol
