// The "Authorization" header of a request that the device signs (control, streams, unlink).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sign/input.h"

namespace velmora::sign {

inline constexpr std::string_view kAuthorizationHeader = "Authorization";

// "VelmoraLink v=1, device=<id>, nonce=<nonce>, sig=<signature>". Each value is checked against
// its form first, so text from the server can never reshape the header.
base::Result<std::string> AuthorizationHeader(std::string_view device_id, std::string_view nonce,
                                              std::string_view signature);

// What every device-signed request does: builds the signing input, signs it with the seed and
// returns the header value. The purpose and stream id travel in the request itself.
base::Result<std::string> Authorize(std::span<const std::uint8_t> seed, Purpose purpose,
                                    std::string_view device_id, std::string_view nonce,
                                    std::string_view stream_id = {});

}  // namespace velmora::sign
