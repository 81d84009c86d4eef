#include "internal/enrol/netkind.h"

#include "internal/net/failure.h"

namespace velmora::enrol {

bool IsCertificateError(const base::Error& err) { return net::IsCertificateFailure(err); }

std::string_view NetKind(const base::Error& err) {
  return net::KindWord(net::KindOf(err).value_or(net::FailureKind::kOther));
}

std::string_view cleanNetError(const base::Error& err) {
  switch (net::KindOf(err).value_or(net::FailureKind::kOther)) {
    case net::FailureKind::kCertificate:
      return "its certificate is not valid for this address or not trusted";
    case net::FailureKind::kDns:
      return "the server's name could not be found";
    case net::FailureKind::kRefused:
    case net::FailureKind::kProxyRefused:
      return "the connection was refused";
    default:
      // A time-out on the way to the proxy keeps the kind "proxy" but reads as a time-out.
      if (net::TimedOut(err)) return "no answer in time";
      return "the connection failed or the answer was not HTTP";
  }
}

}  // namespace velmora::enrol
