#include "internal/sign/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/sign/errors.h"
#include "internal/sign/ids.h"

namespace velmora::sign {
namespace {

using namespace std::string_literals;

const std::string kDevice = "d_0123456789abcdefghij-Q";
const std::string kEnrolment = "e_0123456789abcdefghij_w";
const std::string kStream = "s_ZYXWVUTSRQPONMLKJIH_-g";
const std::string kNonce = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPw";

std::string AsText(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(InputTest, ExactBytes) {
  const auto control = Input(kPurposeControl, kDevice, kNonce);
  ASSERT_TRUE(control) << control.error().Message();
  const std::string want_control = "velmora-link-v1\0control\0"s + kDevice + "\0"s + kNonce;
  EXPECT_EQ(want_control.size(), 92u);
  EXPECT_EQ(AsText(*control), want_control);

  const auto stream = Input(kPurposeStream, kDevice, kNonce, kStream);
  ASSERT_TRUE(stream) << stream.error().Message();
  const std::string want_stream =
      "velmora-link-v1\0stream\0"s + kDevice + "\0"s + kNonce + "\0"s + kStream;
  EXPECT_EQ(want_stream.size(), 116u);
  EXPECT_EQ(AsText(*stream), want_stream);

  const auto confirm = Input(kPurposeConfirm, kEnrolment, kNonce);
  ASSERT_TRUE(confirm);
  EXPECT_EQ(AsText(*confirm), "velmora-link-v1\0confirm\0"s + kEnrolment + "\0"s + kNonce);
}

TEST(InputTest, EveryPurposeTakesItsSubjectKind) {
  for (const Purpose p : {kPurposeControl, kPurposeUnlink}) {
    EXPECT_TRUE(Input(p, kDevice, kNonce)) << p;
    EXPECT_FALSE(Input(p, kEnrolment, kNonce)) << p;
  }
  for (const Purpose p : {kPurposeCancel, kPurposeConfirm, kPurposeCollect}) {
    EXPECT_TRUE(Input(p, kEnrolment, kNonce)) << p;
    EXPECT_FALSE(Input(p, kDevice, kNonce)) << p;
  }
}

TEST(InputTest, Refusals) {
  struct Case {
    std::string purpose, subject, nonce, stream_id, message;
  };
  const std::vector<Case> cases{
      {"open", kDevice, kNonce, "", R"(sign: bad argument: purpose "open")"},
      {"Control", kDevice, kNonce, "", R"(sign: bad argument: purpose "Control")"},
      {"a\"b\n", kDevice, kNonce, "", R"(sign: bad argument: purpose "a\"b\n")"},
      {"", kDevice, kNonce, "", R"(sign: bad argument: purpose "")"},
      // The purpose is refused before anything else is looked at.
      {"x", "", "", "", R"(sign: bad argument: purpose "x")"},
      {"control", kEnrolment, kNonce, "", "sign: bad argument: subject for control"},
      {"control", kStream, kNonce, "", "sign: bad argument: subject for control"},
      {"confirm", kDevice, kNonce, "", "sign: bad argument: subject for confirm"},
      {"control", kDevice, kNonce.substr(1), "", "sign: bad argument: nonce"},
      {"control", kDevice, kNonce.substr(0, 42) + "B", "", "sign: bad argument: nonce"},
      {"stream", kDevice, kNonce, "", "sign: bad argument: stream_id"},
      {"stream", kDevice, kNonce, kDevice, "sign: bad argument: stream_id"},
      {"control", kDevice, kNonce, kStream, "sign: bad argument: stream_id given for control"},
      {"cancel", kEnrolment, kNonce, kStream, "sign: bad argument: stream_id given for cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const auto input = Input(c.purpose, c.subject, c.nonce, c.stream_id);
    ASSERT_FALSE(input);
    EXPECT_TRUE(base::Is(input.error(), ErrBadArgument));
    EXPECT_EQ(input.error().Message(), c.message);
  }
}

TEST(IdsTest, Patterns) {
  struct Case {
    std::string text;
    bool device, enrolment, stream, nonce;
  };
  const std::string body = "0123456789abcdefghij_";  // 21 characters
  const std::vector<Case> cases{
      {"d_" + body + "A", true, false, false, false},
      {"d_" + body + "w", true, false, false, false},
      {"e_" + body + "Q", false, true, false, false},
      {"s_" + body + "g", false, false, true, false},
      {kNonce, false, false, false, true},
      {kNonce.substr(0, 42) + "8", false, false, false, true},
      // The last character must carry zero spare bits.
      {"d_" + body + "B", false, false, false, false},
      {kNonce.substr(0, 42) + "1", false, false, false, false},
      // Length, alphabet and prefix.
      {"d_" + body, false, false, false, false},
      {"d_" + body + "AA", false, false, false, false},
      {"d_" + body.substr(1) + "=A", false, false, false, false},
      {"d_" + body.substr(1) + "+A", false, false, false, false},
      {"D_" + body + "A", false, false, false, false},
      {"d_" + body + "A\n", false, false, false, false},
      {" d_" + body + "A", false, false, false, false},
      {"d_" + body.substr(1) + "\0A"s, false, false, false, false},
      {kNonce + "A", false, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ValidDeviceID(c.text), c.device);
    EXPECT_EQ(ValidEnrolmentID(c.text), c.enrolment);
    EXPECT_EQ(ValidStreamID(c.text), c.stream);
    EXPECT_EQ(ValidNonce(c.text), c.nonce);
  }
}

}  // namespace
}  // namespace velmora::sign
