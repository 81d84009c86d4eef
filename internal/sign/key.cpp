#include "internal/sign/key.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/sign/errors.h"

namespace velmora::sign {
namespace {

constexpr std::size_t kSignatureSize = 64;
constexpr std::string_view kFingerprintAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// Drains the thread's OpenSSL error queue into one error, so later calls start clean.
base::Error OpenSSLError(std::string_view what) {
  std::string reason;
  while (const unsigned long code = ERR_get_error()) {
    if (reason.empty()) {
      std::array<char, 256> text{};
      ERR_error_string_n(code, text.data(), text.size());
      reason = text.data();
    }
  }
  if (reason.empty()) reason = "unknown failure";
  return base::Errorf("{}: {}", what, reason);
}

base::Result<void> CheckSeed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kSeedSize) {
    return base::Fail("{}: seed must be {} bytes", ErrBadArgument, kSeedSize);
  }
  return {};
}

// OpenSSL keeps its own copy of the seed and wipes it when the key is freed.
base::Result<PkeyPtr> PrivateKey(std::span<const std::uint8_t> seed) {
  if (auto ok = CheckSeed(seed); !ok) return base::Fail(ok.error());
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) return base::Fail(OpenSSLError("ed25519 key"));
  return key;
}

}  // namespace

base::Result<void> SystemRandom(std::span<std::uint8_t> out) {
  if (out.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return base::Fail("{}: {} random bytes asked for", ErrBadArgument, out.size());
  }
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Fail(OpenSSLError("RAND_priv_bytes"));
  }
  return {};
}

base::Result<base::Secret> NewSeed() { return NewSeed(SystemRandom); }

base::Result<base::Secret> NewSeed(const RandomSource& source) {
  std::vector<std::uint8_t> seed(kSeedSize);
  if (auto ok = source(seed); !ok) {
    base::Wipe(seed);
    return base::Fail("random source: {}", ok.error());
  }
  return base::Secret::Take(seed);
}

base::Result<PublicKey> PublicKeyFromSeed(std::span<const std::uint8_t> seed) {
  auto key = PrivateKey(seed);
  if (!key) return base::Fail(key.error());
  PublicKey out{};
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key->get(), out.data(), &size) != 1 || size != out.size()) {
    return base::Fail(OpenSSLError("ed25519 public key"));
  }
  return out;
}

base::Result<std::string> Fingerprint(std::span<const std::uint8_t> public_key) {
  if (public_key.size() != kPublicKeySize) {
    return base::Fail("{}: public key must be {} bytes", ErrBadArgument, kPublicKeySize);
  }
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_size = 0;
  if (EVP_Digest(public_key.data(), public_key.size(), digest.data(), &digest_size, EVP_sha256(),
                 nullptr) != 1) {
    return base::Fail(OpenSSLError("sha-256"));
  }
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 5; ++i) bits = (bits << 8) | digest[i];
  std::string out;
  for (int group = 7; group >= 0; --group) {
    if (group == 3) out += '-';
    out += kFingerprintAlphabet[(bits >> (5 * group)) & 31];
  }
  return out;
}

base::Result<std::string> Sign(std::span<const std::uint8_t> seed,
                               std::span<const std::uint8_t> message) {
  auto key = PrivateKey(seed);
  if (!key) return base::Fail(key.error());
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx) return base::Fail(OpenSSLError("ed25519 sign"));
  // Ed25519 takes no digest: the whole message is signed in one pass.
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return base::Fail(OpenSSLError("ed25519 sign"));
  }
  std::array<std::uint8_t, kSignatureSize> signature{};
  std::size_t size = signature.size();
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != signature.size()) {
    return base::Fail(OpenSSLError("ed25519 sign"));
  }
  return base::EncodeBase64URL(signature);
}

bool Verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
            std::string_view signature) {
  if (public_key.size() != kPublicKeySize) return false;
  const auto raw = base::DecodeBase64URL(signature);
  if (!raw || raw->size() != kSignatureSize) return false;
  PkeyPtr key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  const bool good =
      key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), raw->data(), raw->size(), message.data(), message.size()) == 1;
  ERR_clear_error();
  return good;
}

base::Result<base::Secret> DecodeCanonical(std::string_view text, std::size_t length) {
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') compact += c;
  }
  auto decoded = base::DecodeBase64URL(compact);
  base::Wipe(compact);
  if (!decoded) return base::Fail(decoded.error());
  base::Secret bytes = base::Secret::Take(*decoded);
  if (bytes.Size() != length) {
    return base::Fail("{}: want {} bytes, got {}", ErrBadArgument, length, bytes.Size());
  }
  return bytes;
}

}  // namespace velmora::sign
