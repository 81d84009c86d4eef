#include "internal/media/direct/dtls_record.h"

#include <openssl/evp.h>

#include <cstring>

namespace velmora::media::direct {

namespace {

constexpr std::uint64_t kLastSequence = (std::uint64_t{1} << 48) - 1;
constexpr std::size_t kTag = 16;
constexpr std::size_t kExplicit = 8;
constexpr std::size_t kMaxData = 16384;
constexpr std::uint8_t kMajor = 0xFE;  // DTLS 1.2 is 0xFEFD
constexpr std::uint8_t kMinor = 0xFD;

const EVP_CIPHER* CipherFor(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_gcm();
    case 32:
      return EVP_aes_256_gcm();
    default:
      return nullptr;
  }
}

void PutBig(std::uint8_t* at, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    at[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

std::uint64_t GetBig(const std::uint8_t* at, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < bytes; ++i) value = value << 8 | at[i];
  return value;
}

// RFC 5288 with RFC 6347's record: the additional data is the epoch and sequence number, the
// type, the version and the plaintext's length.
std::array<std::uint8_t, 13> AdditionalData(const std::uint8_t* epoch_and_sequence,
                                            std::uint8_t type, std::size_t length) {
  std::array<std::uint8_t, 13> aad{};
  std::memcpy(aad.data(), epoch_and_sequence, 8);
  aad[8] = type;
  aad[9] = kMajor;
  aad[10] = kMinor;
  PutBig(&aad[11], length, 2);
  return aad;
}

}  // namespace

void DtlsRecordCipher::ContextFree::operator()(EVP_CIPHER_CTX* context) const {
  EVP_CIPHER_CTX_free(context);
}

DtlsRecordCipher::DtlsRecordCipher(std::uint16_t epoch) : epoch_(epoch) {}
DtlsRecordCipher::~DtlsRecordCipher() = default;

base::Result<std::unique_ptr<DtlsRecordCipher>> DtlsRecordCipher::Make(const Keys& keys,
                                                                       std::uint16_t epoch) {
  const EVP_CIPHER* const cipher = CipherFor(keys.write_key.size());
  if (cipher == nullptr || keys.read_key.size() != keys.write_key.size()) {
    return base::Fail("AES-GCM takes keys of 16 or 32 bytes, not {}", keys.write_key.size());
  }
  std::unique_ptr<DtlsRecordCipher> made(new DtlsRecordCipher(epoch));
  made->seal_.reset(EVP_CIPHER_CTX_new());
  made->open_.reset(EVP_CIPHER_CTX_new());
  if (!made->seal_ || !made->open_ ||
      EVP_EncryptInit_ex(made->seal_.get(), cipher, nullptr, keys.write_key.data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(made->open_.get(), cipher, nullptr, keys.read_key.data(), nullptr) != 1) {
    return base::Fail("setting up the record cipher failed");
  }
  made->write_salt_ = keys.write_salt;
  made->read_salt_ = keys.read_salt;
  return made;
}

bool DtlsRecordCipher::Seal(std::uint8_t type, std::span<const std::uint8_t> data,
                            std::vector<std::uint8_t>& out) {
  if (next_write_ > kLastSequence || data.size() > kMaxData) return false;
  const std::uint64_t sequence = next_write_++;
  const std::size_t start = out.size();
  out.resize(start + kHeader + kExplicit + data.size() + kTag);
  std::uint8_t* const record = out.data() + start;
  record[0] = type;
  record[1] = kMajor;
  record[2] = kMinor;
  PutBig(&record[3], epoch_, 2);
  PutBig(&record[5], sequence, 6);
  PutBig(&record[11], kExplicit + data.size() + kTag, 2);
  // The explicit part of the nonce is the epoch and sequence number: unique, as GCM needs.
  std::memcpy(&record[kHeader], &record[3], kExplicit);
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), write_salt_.data(), write_salt_.size());
  std::memcpy(nonce.data() + 4, &record[3], kExplicit);
  const auto aad = AdditionalData(&record[3], type, data.size());
  EVP_CIPHER_CTX* const context = seal_.get();
  int length = 0;
  std::uint8_t* const sealed = record + kHeader + kExplicit;
  const bool ok =
      EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_EncryptUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_EncryptUpdate(context, sealed, &length, data.data(), static_cast<int>(data.size())) ==
          1 &&
      EVP_EncryptFinal_ex(context, sealed + length, &length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTag, sealed + data.size()) == 1;
  if (!ok) out.resize(start);
  return ok;
}

bool DtlsRecordCipher::Fresh(std::uint64_t sequence) const {
  if (!opened_any_ || sequence > highest_) return true;
  const std::uint64_t behind = highest_ - sequence;
  return behind < 64 && (window_ & (std::uint64_t{1} << behind)) == 0;
}

void DtlsRecordCipher::Mark(std::uint64_t sequence) {
  if (!opened_any_) {
    opened_any_ = true;
    highest_ = sequence;
    window_ = 1;
  } else if (sequence > highest_) {
    const std::uint64_t ahead = sequence - highest_;
    window_ = ahead >= 64 ? 1 : (window_ << ahead) | 1;
    highest_ = sequence;
  } else {
    window_ |= std::uint64_t{1} << (highest_ - sequence);
  }
}

std::optional<std::size_t> DtlsRecordCipher::Open(std::span<const std::uint8_t> record,
                                                  std::uint8_t* out) {
  if (record.size() < kHeader + kExplicit + kTag || record[1] != kMajor || record[2] != kMinor ||
      GetBig(&record[3], 2) != epoch_ || GetBig(&record[11], 2) != record.size() - kHeader) {
    return std::nullopt;
  }
  const std::uint64_t sequence = GetBig(&record[5], 6);
  if (!Fresh(sequence)) return std::nullopt;
  const std::size_t size = record.size() - kHeader - kExplicit - kTag;
  std::array<std::uint8_t, 12> nonce{};
  std::memcpy(nonce.data(), read_salt_.data(), read_salt_.size());
  std::memcpy(nonce.data() + 4, &record[kHeader], kExplicit);
  const auto aad = AdditionalData(&record[3], record[0], size);
  const std::uint8_t* const sealed = record.data() + kHeader + kExplicit;
  EVP_CIPHER_CTX* const context = open_.get();
  int length = 0;
  int last = 0;
  const bool ok =
      EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
      EVP_DecryptUpdate(context, nullptr, &length, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(context, out, &length, sealed, static_cast<int>(size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTag,
                          const_cast<std::uint8_t*>(sealed + size)) == 1 &&
      EVP_DecryptFinal_ex(context, out + length, &last) == 1;
  if (!ok) return std::nullopt;
  Mark(sequence);
  return size;
}

}  // namespace velmora::media::direct
