// The enrolment calls of the link API client: claim, confirm or cancel, and poll.
#include <fmt/format.h>

#include <utility>

#include "internal/base/json_write.h"
#include "internal/enrol/answer.h"
#include "internal/enrol/client.h"
#include "internal/enrol/errors.h"
#include "internal/enrol/protocol.h"
#include "internal/enrol/text.h"
#include "internal/sign/ids.h"

namespace velmora::enrol {

using base::Error;
using base::Fail;
using base::Result;
using base::Task;

namespace {

constexpr std::int64_t kMaxExpiry = 600;

bool SensibleExpiry(const std::optional<std::int64_t>& seconds) {
  return seconds && *seconds >= 0 && *seconds <= kMaxExpiry;
}

// A compact object of text members, in the order given.
Result<std::string> TextObject(
    std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::Writer writer;
  writer.BeginObject();
  for (const auto& [key, value] : members) writer.Key(key).String(value);
  writer.EndObject();
  return writer.Finish();
}

}  // namespace

Task<Result<ClaimResult>> Client::Claim(const base::Context& ctx, std::string fingerprint,
                                        ClaimRequest request) const {
  auto body = TextObject({{"code", request.Code},
                          {"public_key", request.PublicKey},
                          {"hostname", request.Hostname},
                          {"os", request.OS},
                          {"version", request.Version}});
  if (!body) co_return Fail(body.error());
  auto answer = co_await doWith(ctx, "POST", std::string(kClaimPath), std::move(*body), "");
  if (!answer) co_return Fail(answer.error());
  if (answer->status != 200) co_return Fail(errorFrom(answer->status, answer->body));

  std::optional<std::string> enrolment_id, nonce, account, workspace, server_fingerprint;
  std::optional<std::int64_t> expires_in;
  auto decoded = AnswerForm()
                     .Text("enrolment_id", enrolment_id)
                     .Text("nonce", nonce)
                     .Text("account", account)
                     .Text("workspace", workspace)
                     .Text("fingerprint", server_fingerprint)
                     .Int("expires_in", expires_in)
                     .DecodeStrict(answer->body);
  if (!decoded) co_return Fail(decoded.error());
  if (!enrolment_id || !nonce || !account || !workspace || !server_fingerprint || !expires_in) {
    co_return Fail(ProtocolError::New("a claim answer with a missing field"));
  }
  if (!sign::ValidEnrolmentID(*enrolment_id)) {
    co_return Fail(ProtocolError::New("a malformed enrolment id"));
  }
  if (!sign::ValidNonce(*nonce)) co_return Fail(ProtocolError::New("a malformed nonce"));
  for (const auto& [label, text] :
       {std::pair{"the account", &*account}, std::pair{"the workspace name", &*workspace}}) {
    if (auto checked = CheckText(label, *text); !checked) {
      co_return Fail(ProtocolError::New(checked.error().Message()));
    }
  }
  if (!SensibleExpiry(expires_in)) {
    co_return Fail(ProtocolError::New("an expiry outside 0 to 600 seconds"));
  }
  if (*server_fingerprint != fingerprint) {
    co_return Fail(ProtocolError::New(
        "the server's fingerprint of this computer's key differs from the key's own"));
  }
  co_return ClaimResult{.EnrolmentID = std::move(*enrolment_id),
                        .Nonce = std::move(*nonce),
                        .Account = std::move(*account),
                        .Workspace = std::move(*workspace),
                        .Fingerprint = std::move(*server_fingerprint),
                        .ExpiresIn = *expires_in};
}

Task<Result<void>> Client::answerCall(const base::Context& ctx, std::string path,
                                      std::string wanted, std::string enrolment_id,
                                      std::string signature) const {
  if (!sign::ValidEnrolmentID(enrolment_id)) co_return Fail(Error("malformed enrolment id"));
  auto body = TextObject({{"enrolment_id", enrolment_id}, {"sig", signature}});
  if (!body) co_return Fail(body.error());
  auto answer = co_await doWith(ctx, "POST", std::move(path), std::move(*body), "");
  if (!answer) co_return Fail(answer.error());
  if (answer->status != 200) {
    Error err = errorFrom(answer->status, answer->body);
    // Already confirmed, or already cancelled: what was asked for holds.
    if (const auto* state = base::As<StateError>(err); state && state->State == wanted) {
      co_return Result<void>();
    }
    co_return Fail(std::move(err));
  }
  std::optional<std::string> state;
  auto decoded = AnswerForm().Text("state", state).DecodeStrict(answer->body);
  if (!decoded) co_return Fail(decoded.error());
  if (state != wanted) {
    co_return Fail(ProtocolError::New(fmt::format("an answer with another state than {}", wanted)));
  }
  co_return Result<void>();
}

Task<Result<PollResult>> Client::Poll(const base::Context& ctx, std::string enrolment_id) const {
  if (!sign::ValidEnrolmentID(enrolment_id)) co_return Fail(Error("malformed enrolment id"));
  auto answer =
      co_await doWith(ctx, "GET", std::string(kPollPath) + enrolment_id, std::nullopt, "");
  if (!answer) co_return Fail(answer.error());
  if (answer->status != 200) co_return Fail(errorFrom(answer->status, answer->body));

  std::optional<std::string> state, device_id;
  std::optional<std::int64_t> expires_in;
  auto decoded = AnswerForm()
                     .Text("state", state)
                     .Int("expires_in", expires_in)
                     .Text("device_id", device_id)
                     .DecodeStrict(answer->body);
  if (!decoded) co_return Fail(decoded.error());
  if (!state || !IsState(*state)) co_return Fail(ProtocolError::New("an unknown enrolment state"));
  if (IsOpenState(*state)) {
    if (!SensibleExpiry(expires_in) || device_id) {
      co_return Fail(ProtocolError::New("an open state without a sensible expiry"));
    }
    co_return PollResult{std::move(*state), *expires_in, ""};
  }
  if (*state == kStateApproved) {
    if (!device_id || !sign::ValidDeviceID(*device_id) || expires_in) {
      co_return Fail(ProtocolError::New("an approval without a well-formed device id"));
    }
    co_return PollResult{std::move(*state), 0, std::move(*device_id)};
  }
  if (expires_in || device_id)
    co_return Fail(ProtocolError::New("a final state with extra fields"));
  co_return PollResult{std::move(*state), 0, ""};
}

}  // namespace velmora::enrol
