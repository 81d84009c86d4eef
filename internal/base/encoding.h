// Strict encodings: unpadded base64url and lower-case hexadecimal; and text quoted for a message.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::base {

std::string EncodeBase64URL(std::span<const std::uint8_t> data);
inline std::string EncodeBase64URL(std::string_view data) {
  return EncodeBase64URL(
      std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}
// Refuses padding, characters outside the URL alphabet, an impossible length and non-zero
// leftover bits, so each byte string has exactly one accepted text.
Result<std::vector<std::uint8_t>> DecodeBase64URL(std::string_view text);

std::string EncodeHex(std::span<const std::uint8_t> data);

// The text in double quotes, as a message shows a value it received: '"' and '\\' escaped with
// a backslash, each control byte (and DEL) as \x and two lower-case hex digits, every other byte
// as it is.
std::string Quoted(std::string_view text);

}  // namespace velmora::base
