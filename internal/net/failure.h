// Typed network failures: every failure of a dial, a request or a WebSocket carries its kind, so
// callers map failures to words and sentences by type, never by a library's error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace velmora::net {

enum class FailureKind {
  kCertificate,   // the peer's certificate was not trusted or not valid for the name
  kProxyAuth,     // the proxy wants a login, or refused the one given
  kDns,           // a name could not be resolved
  kProxyRefused,  // the proxy refused the TCP connection
  kProxy,         // anything else on the way to or through the proxy (a 403 to CONNECT too)
  kRefused,       // the server refused the TCP connection
  kTimeout,       // an attempt or a request ran out of time
  kUnreachable,   // no route to the network or the host
  kReset,         // the connection was reset or aborted, or the input ended early
  kOther,
};

// The payload of a network failure.
struct Failure {
  FailureKind kind = FailureKind::kOther;
  // The proxy's status line answer to CONNECT when that answer was the failure; 0 otherwise.
  int proxy_status = 0;
  // A bound ran out; kProxy keeps its kind and says so here.
  bool timeout = false;
};

// A failure of the given kind with its own text.
base::Error MakeFailure(FailureKind kind, std::string message, int proxy_status = 0);
// The same kind, wrapping a cause ("context: cause").
base::Error WrapFailure(FailureKind kind, std::string_view context, const base::Error& cause);

// The kind carried by err or anything it wraps; a passed context deadline counts as a time-out.
// None when err holds no network failure.
std::optional<FailureKind> KindOf(const base::Error& err);

// The one-word name of a kind: "certificate", "proxy_auth", "dns", "proxy_refused", "proxy",
// "refused", "timeout", "unreachable", "reset", "other".
std::string_view KindWord(FailureKind kind);

// A time-out of any kind: kTimeout, or a time-out on the way to the proxy.
bool TimedOut(const base::Error& err);

inline bool IsCertificateFailure(const base::Error& err) {
  return KindOf(err) == FailureKind::kCertificate;
}

}  // namespace velmora::net
