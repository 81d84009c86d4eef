#include "internal/errreport/address.h"

#include <re2/re2.h>

#include "internal/proxychoice/ipaddr.h"

namespace velmora::errreport {
namespace {

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// host, host:port, [v6] or [v6]:port to the bare host; empty when the port part is malformed.
std::string_view BareHost(std::string_view authority) {
  std::string_view port;
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return {};
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (const char c : port) {
    if (c < '0' || c > '9') return {};
  }
  return host;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  const auto ip = proxychoice::ParseIP(host);
  return ip && ip->IsLoopback();
}

}  // namespace

base::Result<Endpoint> ParseAddress(std::string_view address) {
  static const RE2 kAddress(R"(^(https?)://([^@/\s]+)@([^/\s]+)/(\d+)$)");
  std::string scheme, key, host, project;
  if (!RE2::FullMatch(TrimSpace(address), kAddress, &scheme, &key, &host, &project)) {
    base::Wipe(key);
    return base::Fail(ErrBadAddress);
  }
  Endpoint endpoint{.url = scheme + "://" + host + "/api/" + project + "/store/",
                    .key = base::Secret::Take(key)};
  if (scheme == "http" && !IsLoopbackHost(BareHost(host))) return base::Fail(ErrPlainHTTP);
  return endpoint;
}

std::string HostOf(std::string_view url) {
  static const RE2 kScheme(R"(^[A-Za-z][A-Za-z0-9+.-]*://)");
  re2::StringPiece consumed(url.data(), url.size());
  if (!RE2::Consume(&consumed, kScheme)) return {};
  const std::string_view rest(consumed.data(), consumed.size());
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  const std::string_view host = BareHost(authority);
  if (host.find_first_of(" \t\r\n") != std::string_view::npos) return {};
  return std::string(host);
}

std::string ProductionDomain(std::string_view default_server) {
  const std::string host = HostOf(default_server);
  if (host.empty() || proxychoice::ParseIP(host)) return host;
  const std::size_t dot = host.find('.');
  if (dot == std::string::npos || host.find('.', dot + 1) == std::string::npos) return host;
  return host.substr(dot + 1);
}

std::string PlaceOf(std::string_view server, std::string_view production_domain) {
  const std::string host = HostOf(server);
  if (host.empty() || production_domain.empty()) return "staging";
  if (host == production_domain ||
      (host.size() > production_domain.size() && host.ends_with(production_domain) &&
       host[host.size() - production_domain.size() - 1] == '.')) {
    return "production";
  }
  return "staging";
}

}  // namespace velmora::errreport
