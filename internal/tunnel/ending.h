// How one control session ended, and the rules that turn a failed nonce request, a refused dial
// or the server's close code into a cause word.
#pragma once

#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/tunnel/timings.h"

namespace velmora::tunnel {

// Cause words of the link.
inline constexpr std::string_view kCauseConnectionLost = "connection_lost";
inline constexpr std::string_view kCauseNoAnswer = "no_answer";
inline constexpr std::string_view kCausePathSilent = "path_silent";
inline constexpr std::string_view kCauseProtocolViolation = "protocol_violation";
inline constexpr std::string_view kCauseClosedByServer = "closed_by_server";
inline constexpr std::string_view kCauseUnauthorized = "unauthorized";
inline constexpr std::string_view kCauseRevoked = "revoked";
inline constexpr std::string_view kCauseReplaced = "replaced";
inline constexpr std::string_view kCauseUpdateNeeded = "update_needed";
inline constexpr std::string_view kCauseRateLimited = "rate_limited";
inline constexpr std::string_view kCauseCertificate = "certificate";
inline constexpr std::string_view kCauseUnreachable = "unreachable";
inline constexpr std::string_view kCauseServerError = "server_error";
inline constexpr std::string_view kCauseRedirect = "redirect";
inline constexpr std::string_view kCauseRefused = "refused";
inline constexpr std::string_view kCauseLocalProblem = "local_problem";

// The payload of the error with which a control session ends.
struct endError {
  std::string cause;
  int code = -1;  // the server's close code, -1 when there was none
  Duration retryIn{};
};

// "<cause> (close <code>)", with the endError reachable through base::As.
base::Error makeEndError(endError e);
// The cause with code -1 and no wait.
base::Error ended(std::string_view cause);

// A failed nonce request.
base::Error fromHTTPError(const base::Error& err);
// A failed control or stream dial: the server's refused answer (when the dial error carries one)
// decides, else whether the failure was a certificate's.
base::Error fromUpgrade(const base::Error& err);
// A failed read of the control connection: by the close code the server sent, none for -1.
base::Error fromClose(std::optional<int> code);

}  // namespace velmora::tunnel
