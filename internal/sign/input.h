// The signing input: the exact bytes a device key signs for one link request.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::sign {

// A signing purpose word. Input refuses any word but the six below.
using Purpose = std::string_view;

// Signed with the device id as subject.
inline constexpr Purpose kPurposeControl = "control";
inline constexpr Purpose kPurposeStream = "stream";  // also carries the stream id
inline constexpr Purpose kPurposeUnlink = "unlink";
// Signed with the enrolment id as subject.
inline constexpr Purpose kPurposeCancel = "cancel";
inline constexpr Purpose kPurposeConfirm = "confirm";
inline constexpr Purpose kPurposeCollect = "collect";

inline constexpr std::string_view kDomainLabel = "velmora-link-v1";

// "velmora-link-v1", the purpose, the subject, the nonce and (for "stream" only) the stream id,
// joined by single zero bytes. Every refusal wraps ErrBadArgument.
base::Result<std::vector<std::uint8_t>> Input(Purpose purpose, std::string_view subject,
                                              std::string_view nonce,
                                              std::string_view stream_id = {});

}  // namespace velmora::sign
