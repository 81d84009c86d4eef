// What the tunnel and the screen-session host say to each other: the host's interface, the
// carrier the tunnel hands it, and the reports the tunnel makes for it.
#pragma once

#include <string_view>

#include "internal/base/error.h"
#include "internal/media/iface.h"

namespace velmora::tunnel {

using media::Carrier;
using media::ErrPathSilent;
using media::MediaHost;
using media::Reporter;

inline const base::Error ErrControlDown("the control channel is down");

// Reasons for the end of a session's direct path.
inline constexpr std::string_view kDirectRevoked = "revoked";
inline constexpr std::string_view kDirectError = "error";

}  // namespace velmora::tunnel
