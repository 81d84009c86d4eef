// The established DTLS 1.2 connection's records, sealed and opened with AES-GCM directly. OpenSSL's
// record layer spent several microseconds on each (about 8 to open an acknowledgement of the
// viewer's), more than the cipher itself; a picture is some fifty records, and the viewer
// acknowledges every second one.
//
// Not thread-safe: the transport calls it under its lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "internal/base/error.h"

struct evp_cipher_ctx_st;

namespace velmora::media::direct {

class DtlsRecordCipher {
 public:
  // The connection's AES-GCM keys (16 or 32 bytes) and the implicit parts of its nonces.
  struct Keys {
    std::vector<std::uint8_t> write_key;
    std::array<std::uint8_t, 4> write_salt{};
    std::vector<std::uint8_t> read_key;
    std::array<std::uint8_t, 4> read_salt{};
  };

  static base::Result<std::unique_ptr<DtlsRecordCipher>> Make(const Keys& keys,
                                                              std::uint16_t epoch);
  ~DtlsRecordCipher();
  DtlsRecordCipher(const DtlsRecordCipher&) = delete;
  DtlsRecordCipher& operator=(const DtlsRecordCipher&) = delete;

  // Sealing starts at this sequence number (the first one OpenSSL has not used in the epoch).
  void StartWriting(std::uint64_t sequence) { next_write_ = sequence; }
  // Appends one record of `type` carrying `data` (at most 2^14 bytes); false once the epoch's
  // sequence numbers are spent.
  bool Seal(std::uint8_t type, std::span<const std::uint8_t> data, std::vector<std::uint8_t>& out);

  // One record of the epoch, header included: its plaintext written to `out` (room for the
  // record's size), or nothing when it does not authenticate or was seen already.
  std::optional<std::size_t> Open(std::span<const std::uint8_t> record, std::uint8_t* out);

  static constexpr std::size_t kHeader = 13;
  static constexpr std::size_t kOverhead = 8 + 16;  // explicit nonce and tag

 private:
  explicit DtlsRecordCipher(std::uint16_t epoch);
  bool Fresh(std::uint64_t sequence) const;
  void Mark(std::uint64_t sequence);

  struct ContextFree {
    void operator()(evp_cipher_ctx_st* context) const;
  };
  const std::uint16_t epoch_;
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> seal_;
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> open_;
  std::array<std::uint8_t, 4> write_salt_{};
  std::array<std::uint8_t, 4> read_salt_{};
  std::uint64_t next_write_ = 0;
  // The replay window: the highest sequence number opened and the 64 before it.
  bool opened_any_ = false;
  std::uint64_t highest_ = 0;
  std::uint64_t window_ = 0;
};

}  // namespace velmora::media::direct
