#include "internal/sign/authorization.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sign/errors.h"
#include "internal/sign/key.h"

namespace velmora::sign {
namespace {

// The seed of RFC 8032 section 7.1, TEST 1.
const std::vector<std::uint8_t> kSeed{
    0x9d, 0x61, 0xb1, 0x9d, 0xef, 0xfd, 0x5a, 0x60, 0xba, 0x84, 0x4a, 0xf4, 0x92, 0xec, 0x2c, 0xc4,
    0x44, 0x49, 0xc5, 0x69, 0x7b, 0x32, 0x69, 0x19, 0x70, 0x3b, 0xac, 0x03, 0x1c, 0xae, 0x7f, 0x60};
const std::string kDevice = "d_0123456789abcdefghij-Q";
const std::string kStream = "s_ZYXWVUTSRQPONMLKJIH_-g";
const std::string kNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPw";

// Signatures made with the openssl command line over the hand-written signing inputs.
const std::string kControlSig =
    "Y-YW1FbRPHzLkbGd9PiJR5VUF4BadpdGh8a-KWtagJuY_v3sxApaFSQq-8ipXjt8WBgwlkRKOsgWKwYxRo_0DQ";
const std::string kStreamSig =
    "0Ng7mr3HZUK9C3ZKgegNoWHcWuPJ0f5ZS5ys_665P5ElOoOkTeBUUWd7ThgJ98jHLTxBMirEJENxKrFTzk7CDA";

TEST(AuthorizationTest, ExactHeader) {
  const auto control = Authorize(kSeed, kPurposeControl, kDevice, kNonce);
  ASSERT_TRUE(control) << control.error().Message();
  EXPECT_EQ(*control,
            "VelmoraLink v=1, device=d_0123456789abcdefghij-Q, "
            "nonce=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPw, sig=" +
                kControlSig);

  const auto stream = Authorize(kSeed, kPurposeStream, kDevice, kNonce, kStream);
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ(*stream,
            "VelmoraLink v=1, device=" + kDevice + ", nonce=" + kNonce + ", sig=" + kStreamSig);
}

TEST(AuthorizationTest, Refusals) {
  struct Case {
    std::string device, nonce, signature, message;
  };
  const std::vector<Case> cases{
      {kDevice + "\r\nX-Evil: 1", kNonce, kControlSig, "sign: bad argument: device id"},
      {"e_0123456789abcdefghij-Q", kNonce, kControlSig, "sign: bad argument: device id"},
      {kDevice, kNonce + ", sig=x", kControlSig, "sign: bad argument: nonce"},
      {kDevice, kNonce, kControlSig.substr(1), "sign: bad argument: signature"},
      {kDevice, kNonce, kControlSig.substr(0, 85) + "B", "sign: bad argument: signature"},
      {kDevice, kNonce, kControlSig + "==", "sign: bad argument: signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto header = AuthorizationHeader(c.device, c.nonce, c.signature);
    ASSERT_FALSE(header);
    EXPECT_TRUE(base::Is(header.error(), ErrBadArgument));
    EXPECT_EQ(header.error().Message(), c.message);
  }
}

TEST(AuthorizationTest, AuthorizeFailsBeforeSigning) {
  // An enrolment purpose names no device: no header can carry it.
  const auto confirm = Authorize(kSeed, kPurposeConfirm, "e_0123456789abcdefghij-Q", kNonce);
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().Message(), "sign: bad argument: device id");

  const auto no_stream = Authorize(kSeed, kPurposeStream, kDevice, kNonce);
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error().Message(), "sign: bad argument: stream_id");

  const auto short_seed = Authorize(std::span(kSeed).first(31), kPurposeControl, kDevice, kNonce);
  ASSERT_FALSE(short_seed);
  EXPECT_EQ(short_seed.error().Message(), "sign: bad argument: seed must be 32 bytes");
}

}  // namespace
}  // namespace velmora::sign
