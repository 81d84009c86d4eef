#include "internal/net/failure.h"

#include "internal/base/context.h"

namespace velmora::net {

base::Error MakeFailure(FailureKind kind, std::string message, int proxy_status) {
  return base::Error::WithPayload(std::move(message), Failure{kind, proxy_status});
}

base::Error WrapFailure(FailureKind kind, std::string_view context, const base::Error& cause) {
  std::string message(context);
  message += ": ";
  message += cause.Message();
  return base::Error::WithPayload(std::move(message), Failure{kind, 0}, {cause});
}

std::optional<FailureKind> KindOf(const base::Error& err) {
  if (const Failure* f = base::As<Failure>(err)) return f->kind;
  if (base::Is(err, base::ErrDeadlineExceeded)) return FailureKind::kTimeout;
  return std::nullopt;
}

bool TimedOut(const base::Error& err) {
  if (const Failure* f = base::As<Failure>(err); f && f->timeout) return true;
  return KindOf(err) == FailureKind::kTimeout;
}

std::string_view KindWord(FailureKind kind) {
  switch (kind) {
    case FailureKind::kCertificate:
      return "certificate";
    case FailureKind::kProxyAuth:
      return "proxy_auth";
    case FailureKind::kDns:
      return "dns";
    case FailureKind::kProxyRefused:
      return "proxy_refused";
    case FailureKind::kProxy:
      return "proxy";
    case FailureKind::kRefused:
      return "refused";
    case FailureKind::kTimeout:
      return "timeout";
    case FailureKind::kUnreachable:
      return "unreachable";
    case FailureKind::kReset:
      return "reset";
    case FailureKind::kOther:
      break;
  }
  return "other";
}

}  // namespace velmora::net
