// The report address, and the place word that tells production reports from the rest.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace velmora::errreport {

inline const base::Error ErrBadAddress(
    "the error-report address is not scheme://key@host/project with the scheme http or https");
inline const base::Error ErrPlainHTTP(
    "the error-report address uses http: reports go over https, except to this computer");

// Where reports go: the store URL, and the key that the endpoint knows this build by.
struct Endpoint {
  std::string url;  // scheme://host/api/project/store/
  base::Secret key;
};

// Splits a report address, white space around it trimmed. http is taken only for a loopback
// host, so that the key never crosses a network in the clear.
base::Result<Endpoint> ParseAddress(std::string_view address);

// The domain whose servers count as production: the parent of the default server's host. A host
// that is an IP address, a single label or a name directly under a top-level domain stands for
// itself, so that no other server under the same top-level domain passes for production. Empty
// when the default server has no host.
std::string ProductionDomain(std::string_view default_server);

// "production" for a server on the production domain or under it, else "staging".
std::string PlaceOf(std::string_view server, std::string_view production_domain);

// The host of a URL without brackets or port; empty when the text is no URL with a host.
std::string HostOf(std::string_view url);

}  // namespace velmora::errreport
