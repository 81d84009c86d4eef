#include "internal/enrol/answer.h"

#include <gtest/gtest.h>

#include "internal/enrol/errors.h"

namespace velmora::enrol {
namespace {

struct NonceForm {
  std::optional<std::string> nonce;
  std::optional<std::int64_t> expires_in;
  AnswerForm Form() { return AnswerForm().Text("nonce", nonce).Int("expires_in", expires_in); }
};

// The What of a ProtocolError, "" on success, "<other>" for any other error.
std::string What(const base::Result<void>& r) {
  if (r) return "";
  const auto* p = base::As<ProtocolError>(r.error());
  return p ? p->What : "<other>";
}

TEST(AnswerForm, StrictDecoding) {
  const struct {
    std::string body;
    std::string what;
  } cases[] = {
      {R"({"nonce":"n","expires_in":30})", ""},
      {R"({"nonce":null})", ""},
      {R"({})", ""},
      {" {\"nonce\":\"n\"} \n", ""},
      {R"({"nonce":"n","nonce":"m"})", "an answer with a field twice"},
      {R"({"Nonce":"n"})", "an answer with unexpected content"},
      {R"({"nonce":"n","extra":1})", "an answer with unexpected content"},
      {R"({"nonce":"n"}{"nonce":"n"})", "an answer with text after the object"},
      {R"({"nonce":"n"} x)", "an answer with text after the object"},
      {std::string("{\"nonce\":\"n\"}\0junk", 18), "an answer with text after the object"},
      {std::string("{\"nonce\":\"n\"}\0", 14), "an answer with text after the object"},
      {R"([{"nonce":"n"}])", "an answer with unexpected content"},
      {R"("n")", "an answer with unexpected content"},
      {"", "an answer with unexpected content"},
      {R"({"nonce":"n")", "an answer with unexpected content"},
      {R"({"nonce":5})", "an answer with unexpected content"},
      {R"({"expires_in":"5"})", "an answer with unexpected content"},
      {R"({"expires_in":5.5})", "an answer with unexpected content"},
      {R"({"expires_in":1e2})", "an answer with unexpected content"},
      {R"({"expires_in":99999999999999999999})", "an answer with unexpected content"},
  };
  for (const auto& c : cases) {
    NonceForm f;
    EXPECT_EQ(What(f.Form().DecodeStrict(c.body)), c.what) << c.body;
  }
  NonceForm f;
  ASSERT_TRUE(f.Form().DecodeStrict(R"({"nonce":"abc","expires_in":-4})"));
  EXPECT_EQ(f.nonce, "abc");
  EXPECT_EQ(f.expires_in, -4);
}

TEST(AnswerForm, LenientDecoding) {
  const struct {
    std::string body;
    bool ok;
    std::optional<bool> removed;
  } cases[] = {
      {R"({"removed":true})", true, true},
      {R"({"Removed":true,"other":{"x":[1]}})", true, true},
      {R"({"removed":true,"REMOVED":false})", true, false},
      {R"({"removed":null})", true, std::nullopt},
      {R"({"removed":"true"})", false, std::nullopt},
      {R"({"removed":true} x)", false, std::nullopt},
      {std::string("{\"removed\":true}\0x", 18), false, std::nullopt},
      {"not json", false, std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<bool> removed;
    EXPECT_EQ(AnswerForm().Bool("removed", removed).DecodeLenient(c.body), c.ok) << c.body;
    if (c.ok) {
      EXPECT_EQ(removed, c.removed) << c.body;
    }
  }
}

TEST(IsJSONContentType, ParsesTheMediaType) {
  const struct {
    std::string value;
    bool json;
  } cases[] = {
      {"application/json", true},
      {"Application/JSON", true},
      {"application/json; charset=utf-8", true},
      {"application/json;charset=\"utf-8\"", true},
      {" application/json ;", true},
      {"application/json; charset=utf-8; charset=latin1", false},
      {"application/json; charset", false},
      {"application/json; charset=\"utf-8", false},
      {"application/json, text/plain", false},
      {"application/problem+json", false},
      {"text/json", false},
      {"application/jsonx", false},
      {"application", false},
      {"application/", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsJSONContentType(c.value), c.json) << c.value;
}

TEST(ErrorFrom, MappingTable) {
  enum class Want { kSentinel, kProtocol, kState, kRate };
  const struct {
    int status;
    std::string body;
    Want want;
    std::string detail;  // sentinel text, What, state, or retry_in
  } cases[] = {
      {400, R"({"error":"malformed_code"})", Want::kSentinel, "malformed code"},
      {400, std::string("{\"error\":\"malformed_code\"}\0x", 28), Want::kProtocol,
       "an answer with text after the object"},
      {400, R"({"error":"malformed"})", Want::kProtocol,
       "the server says our request is malformed"},
      {401, R"({"error":"unauthorized"})", Want::kSentinel, "the server refused the signature"},
      {404, R"({"error":"invalid_code"})", Want::kSentinel, "invalid code"},
      {404, R"({"error":"not_found"})", Want::kSentinel, "the server does not know this enrolment"},
      {409, R"({"error":"wrong_state","state":"waiting"})", Want::kState, "waiting"},
      {409, R"({"error":"wrong_state","state":"expired"})", Want::kState, "expired"},
      {409, R"({"error":"wrong_state","state":"gone"})", Want::kProtocol,
       "an unknown enrolment state"},
      {409, R"({"error":"wrong_state"})", Want::kProtocol, "an unknown enrolment state"},
      {429, R"({"error":"rate_limited","retry_in":3600})", Want::kRate, "3600"},
      {429, R"({"error":"rate_limited","retry_in":1})", Want::kRate, "1"},
      {429, R"({"error":"rate_limited","retry_in":0})", Want::kProtocol,
       "a rate limit without a sensible wait"},
      {429, R"({"error":"rate_limited","retry_in":3601})", Want::kProtocol,
       "a rate limit without a sensible wait"},
      {429, R"({"error":"rate_limited"})", Want::kProtocol, "a rate limit without a sensible wait"},
      {404, R"({"error":"malformed_code"})", Want::kProtocol, "an unexpected answer (HTTP 404)"},
      {418, R"({})", Want::kProtocol, "an unexpected answer (HTTP 418)"},
      {400, R"({"error":"malformed_code","protocols":[1,2]})", Want::kSentinel, "malformed code"},
      {400, R"({"error":"malformed_code","hint":"x"})", Want::kProtocol,
       "an answer with unexpected content"},
      {400, R"({"error":"malformed_code","error":"x"})", Want::kProtocol,
       "an answer with a field twice"},
  };
  for (const auto& c : cases) {
    const base::Error err = errorFrom(c.status, c.body);
    SCOPED_TRACE(c.body);
    switch (c.want) {
      case Want::kSentinel:
        EXPECT_EQ(err.Message(), c.detail);
        EXPECT_EQ(base::As<ProtocolError>(err), nullptr);
        break;
      case Want::kProtocol:
        ASSERT_NE(base::As<ProtocolError>(err), nullptr) << err.Message();
        EXPECT_EQ(base::As<ProtocolError>(err)->What, c.detail);
        break;
      case Want::kState:
        ASSERT_NE(base::As<StateError>(err), nullptr) << err.Message();
        EXPECT_EQ(base::As<StateError>(err)->State, c.detail);
        break;
      case Want::kRate:
        ASSERT_NE(base::As<RateLimitedError>(err), nullptr) << err.Message();
        EXPECT_EQ(std::to_string(base::As<RateLimitedError>(err)->RetryIn), c.detail);
        break;
    }
  }
  EXPECT_TRUE(base::Is(errorFrom(401, R"({"error":"unauthorized"})"), ErrSignatureRefused));
  EXPECT_TRUE(base::Is(errorFrom(404, R"({"error":"not_found"})"), ErrUnknownEnrolment));
}

}  // namespace
}  // namespace velmora::enrol
