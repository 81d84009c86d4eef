#include "internal/sign/key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/sign/errors.h"

namespace velmora::sign {
namespace {

std::vector<std::uint8_t> FromHex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// RFC 8032, section 7.1, TEST 1.
constexpr std::string_view kRfcSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr std::string_view kRfcPublic =
    "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr std::string_view kRfcSignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
    "6bd25"
    "bf5f0595bbe24655141438e7a100b";

TEST(KeyTest, Rfc8032Test1) {
  const auto seed = FromHex(kRfcSeed);
  const auto pub = PublicKeyFromSeed(seed);
  ASSERT_TRUE(pub) << pub.error().Message();
  EXPECT_EQ(base::EncodeHex(*pub), kRfcPublic);

  const auto sig = Sign(seed, {});
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->size(), 86u);
  const auto raw = base::DecodeBase64URL(*sig);
  ASSERT_TRUE(raw);
  EXPECT_EQ(base::EncodeHex(*raw), kRfcSignature);

  EXPECT_TRUE(Verify(*pub, {}, *sig));
  const std::vector<std::uint8_t> other{'x'};
  EXPECT_FALSE(Verify(*pub, other, *sig));
  EXPECT_FALSE(Verify(*pub, {}, sig->substr(1)));
  EXPECT_FALSE(Verify(std::span(*pub).first(31), {}, *sig));
}

TEST(KeyTest, SignIsDeterministicAndVerifies) {
  const auto seed = FromHex(kRfcSeed);
  const std::vector<std::uint8_t> message{'v', 0, 'x'};
  const auto a = Sign(seed, message);
  const auto b = Sign(seed, message);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(Verify(*PublicKeyFromSeed(seed), message, *a));
}

TEST(KeyTest, WrongSeedLengthRefused) {
  for (const std::size_t size : {0, 31, 33, 64}) {
    SCOPED_TRACE(size);
    const std::vector<std::uint8_t> seed(size, 7);
    const auto pub = PublicKeyFromSeed(seed);
    ASSERT_FALSE(pub);
    EXPECT_TRUE(base::Is(pub.error(), ErrBadArgument));
    EXPECT_EQ(pub.error().Message(), "sign: bad argument: seed must be 32 bytes");
    const auto sig = Sign(seed, {});
    ASSERT_FALSE(sig);
    EXPECT_TRUE(base::Is(sig.error(), ErrBadArgument));
    EXPECT_EQ(sig.error().Message(), "sign: bad argument: seed must be 32 bytes");
  }
}

// Values worked out apart from this code (openssl and a separate SHA-256).
TEST(KeyTest, Fingerprint) {
  const std::vector<std::uint8_t> zero(32, 0);
  EXPECT_EQ(Fingerprint(zero).value(), "CSM7-NBFR");
  EXPECT_EQ(Fingerprint(*PublicKeyFromSeed(zero)).value(), "2EF3-JG76");
  EXPECT_EQ(Fingerprint(FromHex(kRfcPublic)).value(), "47Z3-3QX1");

  for (const std::size_t size : {0, 31, 33}) {
    const auto fp = Fingerprint(std::vector<std::uint8_t>(size, 0));
    ASSERT_FALSE(fp);
    EXPECT_TRUE(base::Is(fp.error(), ErrBadArgument));
    EXPECT_EQ(fp.error().Message(), "sign: bad argument: public key must be 32 bytes");
  }
}

TEST(KeyTest, NewSeed) {
  const auto a = NewSeed();
  const auto b = NewSeed();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Size(), kSeedSize);
  EXPECT_FALSE(a->Equals(b->Bytes()));

  const base::Error boom("entropy pool closed");
  const auto failed =
      NewSeed([&](std::span<std::uint8_t>) -> base::Result<void> { return base::Fail(boom); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "random source: entropy pool closed");
  EXPECT_TRUE(base::Is(failed.error(), boom));
}

TEST(KeyTest, DecodeCanonical) {
  const std::vector<std::uint8_t> seed = FromHex(kRfcSeed);
  const std::string text = base::EncodeBase64URL(seed);
  ASSERT_EQ(text.size(), 43u);

  for (const std::string& good :
       {text, text + "\n", text + "\r\n", "\r\n" + text.substr(0, 20) + "\r\n" + text.substr(20)}) {
    const auto decoded = DecodeCanonical(good, 32);
    ASSERT_TRUE(decoded) << decoded.error().Message();
    EXPECT_TRUE(decoded->Equals(seed));
  }

  struct Case {
    std::string text;
    std::string message;  // empty: the decoder's own refusal, not a length error
  };
  const std::string last_spare_bit = text.substr(0, 42) + "B";  // 'B' sets a spare low bit
  for (const Case& c : std::vector<Case>{
           {text + "=", ""},
           {text.substr(0, 42) + "+", ""},
           {last_spare_bit, ""},
           {std::string(42, 'A'), "sign: bad argument: want 32 bytes, got 31"},
           {std::string(44, 'A'), "sign: bad argument: want 32 bytes, got 33"},
           {"", "sign: bad argument: want 32 bytes, got 0"},
       }) {
    SCOPED_TRACE(c.text);
    const auto decoded = DecodeCanonical(c.text, 32);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(base::Is(decoded.error(), ErrBadArgument), !c.message.empty());
    if (!c.message.empty()) {
      EXPECT_EQ(decoded.error().Message(), c.message);
    }
  }
}

}  // namespace
}  // namespace velmora::sign
