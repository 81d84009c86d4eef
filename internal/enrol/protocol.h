// The link protocol that this connector speaks, and the link API's paths.
#pragma once

#include <string_view>

namespace velmora::enrol {

inline constexpr int kLinkProtocol = 1;
// Sent with every request to the link API.
inline constexpr std::string_view kLinkProtocolHeader = "Velmora-Link-Protocol";

inline constexpr std::string_view kNoncePath = "/link/v1/nonce";
inline constexpr std::string_view kInfoPath = "/link/v1/info";
inline constexpr std::string_view kUnlinkPath = "/api/device/unlink";
inline constexpr std::string_view kClaimPath = "/link/v1/enroll/claim";
inline constexpr std::string_view kConfirmPath = "/link/v1/enroll/confirm";
inline constexpr std::string_view kCancelPath = "/link/v1/enroll/cancel";
// Followed by the enrolment id.
inline constexpr std::string_view kPollPath = "/link/v1/enroll/";

}  // namespace velmora::enrol
