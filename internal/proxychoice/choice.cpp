#include "internal/proxychoice/choice.h"

#include <cstdlib>
#include <vector>

#include "internal/base/secret.h"
#include "internal/proxychoice/ipaddr.h"

namespace velmora::proxychoice {
namespace {

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view Unbracket(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Splits host:port or [host]:port; none when there is no port part.
std::optional<std::pair<std::string_view, std::string_view>> SplitHostPort(std::string_view text) {
  if (text.starts_with("[")) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    return std::pair(text.substr(1, close - 1), text.substr(close + 2));
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair(text.substr(0, colon), text.substr(colon + 1));
}

// The scheme of a URL in lower case, read from its text alone; empty when there is none.
std::string SchemeOf(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  const std::string_view scheme = url.substr(0, colon);
  const auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme.front())) return {};
  for (const char c : scheme) {
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return {};
  }
  return Lower(scheme);
}

// One NO_PROXY entry.
struct Exclusion {
  enum class Kind { kAll, kNetwork, kAddress, kDomain } kind = Kind::kAll;
  IPNetwork network;
  IPAddress address;
  std::string domain;  // with a leading "."
  bool match_itself = false;
  std::string port;  // empty: any port

  bool Matches(std::string_view host, const std::optional<IPAddress>& ip,
               std::string_view req_port) const {
    switch (kind) {
      case Kind::kAll:
        return true;
      case Kind::kNetwork:
        return ip && network.Contains(*ip);
      case Kind::kAddress:
        return ip && *ip == address && (port.empty() || port == req_port);
      case Kind::kDomain:
        // Names only: an address is never "below" a name.
        if (ip) return false;
        if (host.ends_with(domain) ||
            (match_itself && host == std::string_view(domain).substr(1))) {
          return port.empty() || port == req_port;
        }
        return false;
    }
    return false;
  }
};

std::vector<Exclusion> ParseNoProxy(std::string_view list) {
  std::vector<Exclusion> out;
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    const std::string entry = Lower(Trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return {Exclusion{}};
    Exclusion e;
    if (const auto network = ParseCIDR(entry)) {
      e.kind = Exclusion::Kind::kNetwork;
      e.network = *network;
      out.push_back(std::move(e));
      continue;
    }
    std::string_view host = entry;
    if (const auto split = SplitHostPort(entry)) {
      if (split->first.empty()) continue;
      host = split->first;
      e.port = std::string(split->second);
    }
    if (const auto ip = ParseIP(Unbracket(host))) {
      e.kind = Exclusion::Kind::kAddress;
      e.address = *ip;
      out.push_back(std::move(e));
      continue;
    }
    if (host.starts_with("*.")) host.remove_prefix(1);
    e.kind = Exclusion::Kind::kDomain;
    e.match_itself = !host.starts_with(".");
    e.domain = e.match_itself ? "." + std::string(host) : std::string(host);
    out.push_back(std::move(e));
  }
  return out;
}

// An environment proxy as such values are commonly read: a value without a scheme is taken as
// "http://" + value.
ProxyRef ParseEnvProxy(const std::string& value) {
  if (value.empty()) return nullptr;
  auto parts = detail::ParseURL(value);
  if (value.find("://") == std::string::npos) {
    std::string prefixed = "http://" + value;
    if (auto again = detail::ParseURL(prefixed); again) parts = std::move(again);
    base::Wipe(prefixed);
  }
  if (!parts || !parts->has_authority || parts->host.empty()) return nullptr;
  return std::make_shared<const ProxyURL>(detail::FromParts(Lower(parts->scheme), *parts));
}

std::string FirstSet(const EnvLookup& env, std::string_view upper, std::string_view lower) {
  std::string value = env(upper);
  if (value.empty()) value = env(lower);
  return value;
}

}  // namespace

std::string ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

ProxyFunc For(const ProxyURL* stored, const EnvLookup& env) {
  ProxyRef proxy;
  std::vector<Exclusion> exclusions;
  const bool from_env = stored == nullptr;
  if (stored != nullptr) {
    proxy = std::make_shared<const ProxyURL>(stored->Clone());
  } else {
    std::string value = FirstSet(env, "HTTPS_PROXY", "https_proxy");
    if (value.empty()) value = FirstSet(env, "ALL_PROXY", "all_proxy");
    proxy = ParseEnvProxy(value);
    base::Wipe(value);
    exclusions = ParseNoProxy(FirstSet(env, "NO_PROXY", "no_proxy"));
  }
  return [proxy, exclusions = std::move(exclusions),
          from_env](std::string_view request_url) -> base::Result<ProxyRef> {
    if (proxy == nullptr) return nullptr;
    const std::string scheme = SchemeOf(request_url);
    if (scheme != "https" && scheme != "wss") return nullptr;
    if (!from_env) return proxy;
    // Without a host that NO_PROXY could name, a request goes through the proxy it asked for,
    // never direct by accident.
    const auto parts = detail::ParseURL(request_url);
    if (!parts || !parts->has_authority) return proxy;
    const std::string host = Lower(Unbracket(parts->host));
    const std::string port = parts->port && !parts->port->empty() ? *parts->port : "443";
    const std::optional<IPAddress> ip = ParseIP(host);
    if (host == "localhost" || (ip && ip->IsLoopback())) return nullptr;
    for (const Exclusion& e : exclusions) {
      if (e.Matches(host, ip, port)) return nullptr;
    }
    return proxy;
  };
}

}  // namespace velmora::proxychoice
