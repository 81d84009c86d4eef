#include "internal/enrol/errors.h"

#include <utility>

namespace velmora::enrol {

base::Error ProtocolError::New(std::string what, bool redirect) {
  std::string message =
      fmt::format("the server's answer breaks the link protocol ({}); nothing more was sent", what);
  return base::Error::WithPayload(std::move(message), ProtocolError{std::move(what), redirect});
}

base::Error RateLimitedError::New(int retry_in) {
  return base::Error::WithPayload(
      fmt::format("too many attempts; try again in {} seconds", retry_in),
      RateLimitedError{retry_in});
}

base::Error StateError::New(std::string state) {
  std::string message = "the enrolment is " + state;
  return base::Error::WithPayload(std::move(message), StateError{std::move(state)});
}

base::Error TransientError::New(TransientError e) {
  std::string message = "the server could not be reached: " + e.Err.Message();
  base::Error cause = e.Err;
  return base::Error::WithPayload(std::move(message), std::move(e), {std::move(cause)});
}

}  // namespace velmora::enrol
