// The link API client's errors. The typed ones are payloads of base::Error: test them with
// base::As<ProtocolError>(err) and the like; the sentinels with base::Is.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace velmora::enrol {

// The answer broke the link protocol; nothing more was sent.
struct ProtocolError {
  std::string What;
  bool Redirect = false;  // the answer was a redirect, never followed
  static base::Error New(std::string what, bool redirect = false);
};

// The server answered rate_limited; RetryIn lies in 1 to 3600 seconds.
struct RateLimitedError {
  int RetryIn = 0;
  static base::Error New(int retry_in);
};

// The server answered wrong_state with an enrolment state.
struct StateError {
  std::string State;
  static base::Error New(std::string state);
};

// The server could not be reached, or answered 5xx: trying later may help. The error made by New
// wraps Err.
struct TransientError {
  base::Error Err;
  int Status = 0;            // the HTTP status, 0 when no answer came
  bool Certificate = false;  // the server's certificate was refused
  std::string Kind;          // NetKind of the failure, empty when an answer came
  static base::Error New(TransientError e);
};

inline const base::Error ErrUpdateNeeded(
    "the server and this connector do not share a protocol version: update needed");
inline const base::Error ErrMalformedCode("malformed code");
inline const base::Error ErrInvalidCode("invalid code");
inline const base::Error ErrSignatureRefused("the server refused the signature");
inline const base::Error ErrUnknownEnrolment("the server does not know this enrolment");
inline const base::Error ErrNotRemoved("the answer did not say the computer was removed");

}  // namespace velmora::enrol
