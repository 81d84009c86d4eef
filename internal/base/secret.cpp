#include "internal/base/secret.h"

#include <openssl/crypto.h>

namespace velmora::base {

void Wipe(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

Secret::Secret(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}

Secret::Secret(std::string_view text)
    : bytes_(reinterpret_cast<const std::uint8_t*>(text.data()),
             reinterpret_cast<const std::uint8_t*>(text.data()) + text.size()) {}

Secret Secret::Take(std::string& text) {
  Secret s{std::string_view(text)};
  Wipe(text);
  text.clear();
  return s;
}

Secret Secret::Take(std::vector<std::uint8_t>& bytes) {
  Secret s{std::span<const std::uint8_t>(bytes)};
  Wipe(bytes);
  bytes.clear();
  return s;
}

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}

Secret::~Secret() { Clear(); }

void Secret::Clear() {
  Wipe(bytes_);
  bytes_.clear();
}

bool Secret::Equals(std::span<const std::uint8_t> other) const {
  return ConstantTimeEqual(Bytes(), other);
}

bool ConstantTimeEqual(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace velmora::base
