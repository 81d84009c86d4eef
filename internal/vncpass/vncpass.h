// VNC passwords: the random ones this system makes, the stored form VNC servers read, and a
// client's answer to a server's challenge.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace velmora::vncpass {

// The characters of a password New makes; 62 of them, so 248 = 4 * 62 random values map evenly.
inline constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
inline constexpr std::size_t kLength = 8;

// Fills the buffer with random bytes.
using RandomSource = std::function<base::Result<void>(std::span<std::uint8_t>)>;

// 8 characters of kAlphabet. Without a source the system's secure random source is used.
base::Result<base::Secret> New(const RandomSource& random = {});

// The 8 bytes a VNC password file or setting holds for the password (1 to 8 printable ASCII
// characters): the password padded with zeros and enciphered as one DES block under the VNC
// format's fixed key, as every VNC password tool stores it. This is obfuscation, not secrecy:
// the key is public and part of the format.
base::Result<std::array<std::uint8_t, 8>> Obfuscate(std::string_view password);

// A VNC client's answer to the server's 16-byte challenge: the challenge enciphered with DES
// under the password's first 8 characters, padded with zeros.
base::Result<std::array<std::uint8_t, 16>> Answer(std::span<const std::uint8_t, 16> challenge,
                                                  std::string_view password);

}  // namespace velmora::vncpass
