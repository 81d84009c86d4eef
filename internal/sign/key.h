// The device key: an Ed25519 key derived from a 32-byte seed (RFC 8032), of which only the seed is
// ever stored. Seeds travel in base::Secret so every copy is wiped once it has served.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace velmora::sign {

inline constexpr std::size_t kSeedSize = 32;
inline constexpr std::size_t kPublicKeySize = 32;

using PublicKey = std::array<std::uint8_t, kPublicKeySize>;

// Fills the buffer completely or fails.
using RandomSource = std::function<base::Result<void>(std::span<std::uint8_t>)>;

// The system's secure random source.
base::Result<void> SystemRandom(std::span<std::uint8_t> out);

// A fresh seed; failures read "random source: <cause>".
base::Result<base::Secret> NewSeed();
base::Result<base::Secret> NewSeed(const RandomSource& source);

base::Result<PublicKey> PublicKeyFromSeed(std::span<const std::uint8_t> seed);

// "XXXX-XXXX": the first 40 bits of SHA-256 of the public key in a 32-letter alphabet.
base::Result<std::string> Fingerprint(std::span<const std::uint8_t> public_key);

// The pure Ed25519 signature of message, as 86 characters of unpadded base64url.
base::Result<std::string> Sign(std::span<const std::uint8_t> seed,
                               std::span<const std::uint8_t> message);

// Whether signature (unpadded base64url) is public_key's signature of message; for the peer's side
// of a signed request.
bool Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::string_view signature);

// Strict unpadded base64url that also demands the decoded length; carriage returns and line feeds
// are skipped wherever they stand. The decoder's own refusals come back unchanged.
base::Result<base::Secret> DecodeCanonical(std::string_view text, std::size_t length);

}  // namespace velmora::sign
