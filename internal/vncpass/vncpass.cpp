#include "internal/vncpass/vncpass.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string_view>

namespace velmora::vncpass {
namespace {

// The fixed key of the VNC password format comes from the build settings (16 hex digits), so
// no key is written into the code.
constexpr std::uint8_t HexDigit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint8_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint8_t>(c - 'A' + 10);
  throw "the VNC password key setting holds a character that is not a hex digit";
}

constexpr std::array<std::uint8_t, 8> ParseKey(std::string_view hex) {
  if (hex.size() != 16) throw "the VNC password key setting must be 16 hex digits";
  std::array<std::uint8_t, 8> key{};
  for (std::size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<std::uint8_t>(HexDigit(hex[2 * i]) << 4 | HexDigit(hex[2 * i + 1]));
  }
  return key;
}

// Enciphers whole DES blocks under the key, each of its bytes' bits reversed first: VNC uses the
// bit order opposite to the one a standard DES implementation takes.
base::Result<void> Encipher(const std::array<std::uint8_t, 8>& vnc_key,
                            std::span<const std::uint8_t> in, std::span<std::uint8_t> out) {
  // Single DES as triple DES with the key three times: plain DES is only in the legacy provider.
  std::array<std::uint8_t, 24> triple{};
  for (std::size_t i = 0; i < vnc_key.size(); ++i) {
    std::uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
      reversed = static_cast<std::uint8_t>(reversed | (((vnc_key[i] >> bit) & 1) << (7 - bit)));
    }
    triple[i] = triple[i + 8] = triple[i + 16] = reversed;
  }
  const std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
  int written = 0;
  const bool ok =
      ctx &&
      EVP_EncryptInit_ex(ctx.get(), EVP_des_ede3_ecb(), nullptr, triple.data(), nullptr) == 1 &&
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) ==
          1 &&
      static_cast<std::size_t>(written) == in.size();
  base::Wipe(triple.data(), triple.size());
  if (!ok) return base::Fail("the DES cipher failed");
  return {};
}

base::Result<void> SystemRandom(std::span<std::uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Fail("the system's random source failed");
  }
  return {};
}

}  // namespace

base::Result<base::Secret> New(const RandomSource& random) {
  const RandomSource& source = random ? random : RandomSource(SystemRandom);
  std::string password;
  std::array<std::uint8_t, 16> bytes{};
  while (password.size() < kLength) {
    if (auto read = source(bytes); !read) {
      base::Wipe(password);
      return base::Fail(read.error());
    }
    for (const std::uint8_t b : bytes) {
      if (b >= 248) continue;
      password += kAlphabet[b % kAlphabet.size()];
      if (password.size() == kLength) break;
    }
  }
  base::Wipe(bytes.data(), bytes.size());
  return base::Secret::Take(password);
}

base::Result<std::array<std::uint8_t, 8>> Obfuscate(std::string_view password) {
  if (password.empty() || password.size() > 8) {
    return base::Fail("a VNC password has 1 to 8 characters");
  }
  for (const char c : password) {
    if (c < 32 || c > 126) return base::Fail("a VNC password uses printable ASCII only");
  }
  std::array<std::uint8_t, 8> padded{};
  std::copy(password.begin(), password.end(), padded.begin());
  constexpr std::array<std::uint8_t, 8> kVncKey = ParseKey(VELMORA_VNC_PASSWORD_KEY);
  std::array<std::uint8_t, 8> out{};
  auto enciphered = Encipher(kVncKey, padded, out);
  base::Wipe(padded.data(), padded.size());
  if (!enciphered) return base::Fail(enciphered.error());
  return out;
}

base::Result<std::array<std::uint8_t, 16>> Answer(std::span<const std::uint8_t, 16> challenge,
                                                  std::string_view password) {
  std::array<std::uint8_t, 8> key{};
  std::copy_n(password.begin(), std::min(password.size(), key.size()), key.begin());
  std::array<std::uint8_t, 16> out{};
  auto enciphered = Encipher(key, challenge, out);
  base::Wipe(key.data(), key.size());
  if (!enciphered) return base::Fail(enciphered.error());
  return out;
}

}  // namespace velmora::vncpass
