#include "internal/media/direct/dtls_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora::media::direct {
namespace {

using Bytes = std::vector<std::uint8_t>;

// One side's cipher and the other's, with the keys mirrored.
struct Pair {
  std::unique_ptr<DtlsRecordCipher> sender;
  std::unique_ptr<DtlsRecordCipher> receiver;
};

Pair MakePair(std::size_t key_size, std::uint64_t first_sequence = 0) {
  DtlsRecordCipher::Keys a{.write_key = Bytes(key_size, 1),
                           .write_salt = {1, 2, 3, 4},
                           .read_key = Bytes(key_size, 2),
                           .read_salt = {5, 6, 7, 8}};
  DtlsRecordCipher::Keys b{.write_key = a.read_key,
                           .write_salt = a.read_salt,
                           .read_key = a.write_key,
                           .read_salt = a.write_salt};
  auto sender = DtlsRecordCipher::Make(a, 1);
  auto receiver = DtlsRecordCipher::Make(b, 1);
  EXPECT_TRUE(sender && receiver);
  (*sender)->StartWriting(first_sequence);
  return {std::move(*sender), std::move(*receiver)};
}

Bytes SealOne(DtlsRecordCipher& cipher, const Bytes& data, std::uint8_t type = 23) {
  Bytes out;
  EXPECT_TRUE(cipher.Seal(type, data, out));
  return out;
}

std::optional<Bytes> OpenOne(DtlsRecordCipher& cipher, const Bytes& record) {
  Bytes plain(record.size());
  const auto size = cipher.Open(record, plain.data());
  if (!size) return std::nullopt;
  plain.resize(*size);
  return plain;
}

TEST(DtlsRecordCipher, RecordsHaveTheDtlsFormAndOpenOnTheOtherSide) {
  for (const std::size_t key_size : {16u, 32u}) {
    Pair pair = MakePair(key_size, 0x0000'1234'5678'9AULL);
    for (const std::size_t size : {0u, 1u, 60u, 1163u, 16384u}) {
      Bytes data(size);
      for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
      const Bytes record = SealOne(*pair.sender, data);
      ASSERT_EQ(record.size(), 13 + 8 + size + 16);
      EXPECT_EQ(record[0], 23);
      EXPECT_EQ(record[1], 0xFE);
      EXPECT_EQ(record[2], 0xFD);
      EXPECT_EQ(record[4], 1) << "epoch";
      EXPECT_EQ((std::size_t{record[11]} << 8) | record[12], record.size() - 13);
      EXPECT_EQ(OpenOne(*pair.receiver, record), data) << key_size << " " << size;
    }
  }
}

TEST(DtlsRecordCipher, SequenceNumbersGoOnFromWhereOpenSslStopped) {
  Pair pair = MakePair(16, 5);
  const Bytes first = SealOne(*pair.sender, {1});
  const Bytes second = SealOne(*pair.sender, {2});
  EXPECT_EQ(first[10], 5);
  EXPECT_EQ(second[10], 6);
}

TEST(DtlsRecordCipher, ForgedDamagedAndReplayedRecordsDoNotOpen) {
  Pair pair = MakePair(16);
  const Bytes data(100, 9);
  std::vector<Bytes> sealed;
  for (int i = 0; i < 80; ++i) sealed.push_back(SealOne(*pair.sender, data));
  struct Case {
    std::string name;
    Bytes record;
  };
  const auto changed = [&](std::size_t at) {
    Bytes record = sealed[1];
    record[at] ^= 0x01;
    return record;
  };
  Bytes truncated = sealed[1];
  truncated.resize(truncated.size() - 1);
  truncated[12] = static_cast<std::uint8_t>(truncated[12] - 1);
  const std::vector<Case> damaged = {
      {"type changed", changed(0)},
      {"epoch changed", changed(4)},
      {"sequence number changed", changed(10)},
      {"explicit nonce changed", changed(13)},
      {"ciphertext changed", changed(40)},
      {"tag changed", changed(sealed[1].size() - 1)},
      {"length disagrees", changed(12)},
      {"cut short", truncated},
      {"header only", Bytes(sealed[1].begin(), sealed[1].begin() + 13)},
  };
  for (const Case& c : damaged) EXPECT_FALSE(OpenOne(*pair.receiver, c.record)) << c.name;
  // Still opens: nothing of the above was taken as seen.
  EXPECT_TRUE(OpenOne(*pair.receiver, sealed[1]));
  EXPECT_FALSE(OpenOne(*pair.receiver, sealed[1])) << "a replay";

  // Out of order within the window opens once; beyond it is refused.
  EXPECT_TRUE(OpenOne(*pair.receiver, sealed[70]));
  EXPECT_TRUE(OpenOne(*pair.receiver, sealed[10])) << "60 behind";
  EXPECT_FALSE(OpenOne(*pair.receiver, sealed[10])) << "a replay in the window";
  EXPECT_FALSE(OpenOne(*pair.receiver, sealed[2])) << "68 behind";
  EXPECT_TRUE(OpenOne(*pair.receiver, sealed[79]));
  EXPECT_TRUE(OpenOne(*pair.receiver, sealed[71]));
}

TEST(DtlsRecordCipher, RefusesKeysOfOtherSizes) {
  EXPECT_FALSE(DtlsRecordCipher::Make({.write_key = Bytes(24, 1), .read_key = Bytes(24, 1)}, 1));
  EXPECT_FALSE(DtlsRecordCipher::Make({.write_key = Bytes(16, 1), .read_key = Bytes(32, 1)}, 1));
}

}  // namespace
}  // namespace velmora::media::direct
