#include "internal/tunnel/ending.h"

#include <chrono>
#include <utility>

#include "internal/base/json.h"
#include "internal/enrol/errors.h"
#include "internal/net/failure.h"
#include "internal/net/websocket.h"

namespace velmora::tunnel {

namespace {

constexpr std::string_view kRevokedBody = R"({"error":"revoked"})";
constexpr std::size_t kRevokedRead = 20;
constexpr std::size_t kUpdateRead = 1024;

// A 426 body that names update_needed: one object, unknown keys ignored, "error" a text and
// "protocols" a list of integers, as a lenient decoder that matches keys without case reads it.
bool namesUpdateNeeded(std::string_view body) {
  json::ParseOptions options;
  options.duplicates = json::Duplicates::kLastWins;
  options.require_object = true;
  const auto value = json::Parse(body.substr(0, kUpdateRead), options);
  if (!value) return false;
  const json::Value* error = value->FindFold("error");
  if (error != nullptr && !error->IsNull() && !error->IsString()) return false;
  if (const json::Value* protocols = value->FindFold("protocols");
      protocols != nullptr && !protocols->IsNull()) {
    if (!protocols->IsArray()) return false;
    for (const json::Value& item : protocols->Items()) {
      if (!item.IsNull() && !item.ToInt64()) return false;
    }
  }
  return error != nullptr && error->IsString() && error->AsString() == "update_needed";
}

}  // namespace

base::Error makeEndError(endError e) {
  std::string text = fmt::format("{} (close {})", e.cause, e.code);
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Error ended(std::string_view cause) { return makeEndError({std::string(cause), -1, {}}); }

base::Error fromHTTPError(const base::Error& err) {
  if (base::Is(err, enrol::ErrUpdateNeeded)) return ended(kCauseUpdateNeeded);
  if (const auto* limited = base::As<enrol::RateLimitedError>(err)) {
    return makeEndError(
        {std::string(kCauseRateLimited), -1, std::chrono::seconds(limited->RetryIn)});
  }
  if (const auto* transient = base::As<enrol::TransientError>(err)) {
    if (transient->Certificate) return ended(kCauseCertificate);
    if (transient->Status >= 500) return ended(kCauseServerError);
    return ended(kCauseUnreachable);
  }
  if (const auto* protocol = base::As<enrol::ProtocolError>(err)) {
    return ended(protocol->Redirect ? kCauseRedirect : kCauseProtocolViolation);
  }
  if (base::Is(err, enrol::ErrSignatureRefused)) return ended(kCauseUnauthorized);
  return ended(kCauseUnreachable);
}

base::Error fromUpgrade(const base::Error& err) {
  // The dial keeps only the server's own answer here; a proxy's answer to CONNECT is a network
  // failure and so reads as "unreachable", never as the server's verdict.
  const auto* answer = base::As<net::RefusedUpgrade>(err);
  if (answer == nullptr) {
    return ended(net::IsCertificateFailure(err) ? kCauseCertificate : kCauseUnreachable);
  }
  const int status = answer->status;
  const std::string_view body = answer->body_start;
  if (status >= 300 && status <= 399) return ended(kCauseRedirect);
  if (status == 401) return ended(kCauseUnauthorized);
  if (status == 403) {
    return ended(body.substr(0, kRevokedRead) == kRevokedBody ? kCauseRevoked : kCauseRefused);
  }
  if (status == 426) return ended(namesUpdateNeeded(body) ? kCauseUpdateNeeded : kCauseRefused);
  if (status == 429) return ended(kCauseRateLimited);
  if (status >= 500) return ended(kCauseServerError);
  return ended(kCauseRefused);
}

base::Error fromClose(std::optional<int> code) {
  if (!code) return ended(kCauseConnectionLost);
  std::string_view cause = kCauseClosedByServer;
  switch (*code) {
    case 4401:
      cause = kCauseUnauthorized;
      break;
    case 4403:
      cause = kCauseRevoked;
      break;
    case 4409:
      cause = kCauseReplaced;
      break;
    case 4426:
      cause = kCauseUpdateNeeded;
      break;
    case 4429:
      cause = kCauseRateLimited;
      break;
    default:
      break;
  }
  return makeEndError({std::string(cause), *code, {}});
}

}  // namespace velmora::tunnel
