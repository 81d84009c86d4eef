// The forms of the identifiers the server hands out: a prefix and the unpadded base64url of 16
// random bytes (32 for the nonce), so the last character carries spare zero bits.
#pragma once

#include <string_view>

namespace velmora::sign {

bool ValidDeviceID(std::string_view text);
bool ValidEnrolmentID(std::string_view text);
bool ValidStreamID(std::string_view text);
bool ValidNonce(std::string_view text);

}  // namespace velmora::sign
