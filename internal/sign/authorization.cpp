#include "internal/sign/authorization.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/sign/errors.h"
#include "internal/sign/ids.h"
#include "internal/sign/key.h"

namespace velmora::sign {
namespace {

// 64 bytes as unpadded base64url: 86 characters, the last with four spare zero bits.
bool ValidSignature(std::string_view text) {
  static const RE2 re("[A-Za-z0-9_-]{85}[AQgw]");
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

base::Result<std::string> AuthorizationHeader(std::string_view device_id, std::string_view nonce,
                                              std::string_view signature) {
  if (!ValidDeviceID(device_id)) return base::Fail("{}: device id", ErrBadArgument);
  if (!ValidNonce(nonce)) return base::Fail("{}: nonce", ErrBadArgument);
  if (!ValidSignature(signature)) return base::Fail("{}: signature", ErrBadArgument);
  return fmt::format("VelmoraLink v=1, device={}, nonce={}, sig={}", device_id, nonce, signature);
}

base::Result<std::string> Authorize(std::span<const std::uint8_t> seed, Purpose purpose,
                                    std::string_view device_id, std::string_view nonce,
                                    std::string_view stream_id) {
  const auto input = Input(purpose, device_id, nonce, stream_id);
  if (!input) return base::Fail(input.error());
  const auto signature = Sign(seed, *input);
  if (!signature) return base::Fail(signature.error());
  return AuthorizationHeader(device_id, nonce, *signature);
}

}  // namespace velmora::sign
