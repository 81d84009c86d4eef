#include "internal/store/address.h"

#include <algorithm>
#include <optional>

#include "internal/proxychoice/ipaddr.h"

namespace velmora::store {
namespace {

using base::Error;
using base::Fail;
using proxychoice::FormatIP;
using proxychoice::ParseIP;

constexpr std::size_t kMaxServerLength = 2048;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || IsDigit(c); }

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Error LongerThan() {
  return base::Errorf("the server address is longer than {} characters", kMaxServerLength);
}

// The port rule, shared with targets (whose failures keep these texts).
base::Result<unsigned> CheckPort(std::string_view port) {
  if (port.empty() || !std::ranges::all_of(port, IsDigit) ||
      (port.size() > 1 && port.front() == '0')) {
    return Fail(Error("the port in the server address must be a number without leading zeros"));
  }
  unsigned value = 0;
  for (const char c : port) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) break;
  }
  if (value < 1 || value > 65535) {
    return Fail(Error("the port in the server address must be from 1 to 65535"));
  }
  return value;
}

struct HostPort {
  std::string host;  // lower case; an IPv6 address in brackets
  std::optional<std::string> port;
  bool bracketed = false;
};

base::Result<HostPort> SplitAuthority(std::string_view authority) {
  if (authority.empty()) return Fail(Error("the server address has no host name"));
  HostPort out;
  if (authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return Fail(Error("the IPv6 address in the server address has no closing ]"));
    }
    const std::string_view inner = authority.substr(1, close - 1);
    const auto ip = ParseIP(inner);
    if (!ip || ip->IsIPv4() || ip->from_ipv4_text || FormatIP(*ip) != inner) {
      return Fail(
          Error("the IPv6 address must be written in its short canonical form, in brackets"));
    }
    out.host = "[" + std::string(inner) + "]";
    out.bracketed = true;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':')
        return Fail(Error("the server address has text after the IPv6 address"));
      out.port = std::string(rest.substr(1));
    }
    return out;
  }
  const std::size_t colon = authority.find(':');
  if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
    return Fail(Error(
        "an IPv6 address in the server address must be in brackets, for example [2001:db8::1]"));
  }
  out.host = Lower(authority.substr(0, colon));
  if (colon != std::string_view::npos) out.port = std::string(authority.substr(colon + 1));
  return out;
}

base::Result<void> CheckHostName(std::string_view host) {
  if (host.empty()) return Fail(Error("the server address has no host name"));
  if (host.size() > 253) return Fail(Error("the host name in the server address is too long"));
  const std::string_view last = host.substr(host.rfind('.') + 1);
  if (!last.empty() && std::ranges::all_of(last, IsDigit)) {
    const auto ip = ParseIP(host);
    if (!ip || FormatIP(*ip) != host) {
      return Fail(Error(
          "an IPv4 address in the server address must be four numbers from 0 to 255, for example "
          "192.0.2.10"));
    }
    return {};
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = host.find('.', start);
    const std::string_view label = host.substr(start, dot - start);
    const bool ok = !label.empty() && label.size() <= 63 && IsLowerAlnum(label.front()) &&
                    IsLowerAlnum(label.back()) &&
                    std::ranges::all_of(label, [](char c) { return IsLowerAlnum(c) || c == '-'; });
    if (!ok) {
      return Fail(Error(
          "the host name may use only letters a-z, digits and hyphens, must not start or end a "
          "part with a hyphen, and must not end with a dot"));
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

base::Result<std::string> NormalPath(std::string_view path) {
  if (path.empty() || path == "/") return std::string();
  if (path.ends_with('/')) path.remove_suffix(1);
  const bool chars_ok = std::ranges::all_of(path, [](char c) {
    return IsLowerAlnum(c) || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '/' ||
           c == '_' || c == '~';
  });
  if (!chars_ok) {
    return Fail(Error(
        "the path of the server address may use only letters, digits and - . _ ~ / (no %, spaces "
        "or backslashes)"));
  }
  std::string_view rest = path.substr(1);
  while (true) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") {
      return Fail(
          Error("the path of the server address must not have empty, \".\" or \"..\" parts"));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::string(path);
}

}  // namespace

base::Result<std::string> NormalizeServer(std::string_view text) {
  while (text.starts_with(' ')) text.remove_prefix(1);
  while (text.ends_with(' ')) text.remove_suffix(1);
  if (text.empty()) return Fail(Error("the server address is empty"));
  if (text.size() > kMaxServerLength) return Fail(LongerThan());
  if (!std::ranges::all_of(text, [](char c) { return c >= '!' && c <= '~'; })) {
    return Fail(Error(
        "the server address has a space, a control character or a non-ASCII letter; for a name "
        "with non-ASCII letters, type its punycode form (it starts with xn--)"));
  }
  if (text.find_first_of("?#") != std::string_view::npos) {
    return Fail(Error("the server address must not contain a query (?) or a fragment (#)"));
  }
  const std::size_t sep = text.find("://");
  const std::string scheme = sep == std::string_view::npos ? "" : Lower(text.substr(0, sep));
  if (scheme != "https" && scheme != "http") {
    return Fail(Error(
        "the server address must start with https:// (http:// is allowed only for localhost)"));
  }
  const std::string_view after = text.substr(sep + 3);
  const std::size_t slash = after.find('/');
  const std::string_view authority = after.substr(0, slash);
  const std::string_view raw_path =
      slash == std::string_view::npos ? std::string_view() : after.substr(slash);
  if (authority.find('@') != std::string_view::npos) {
    return Fail(Error("the server address must not contain a user name or a password (@)"));
  }
  auto hp = SplitAuthority(authority);
  if (!hp) return Fail(hp.error());
  if (!hp->bracketed) {
    if (auto ok = CheckHostName(hp->host); !ok) return Fail(ok.error());
  }
  const std::string_view bare =
      hp->bracketed ? std::string_view(hp->host).substr(1, hp->host.size() - 2) : hp->host;
  if (const auto ip = ParseIP(bare); ip && ip->IsUnspecified()) {
    return Fail(
        Error("the server address must not be the address for all interfaces (0.0.0.0 or ::)"));
  }
  if (scheme == "http" && hp->host != "localhost" && hp->host != "127.0.0.1" &&
      hp->host != "[::1]") {
    return Fail(Error(
        "http:// is allowed only for localhost, 127.0.0.1 and [::1]; use https:// for any other "
        "server"));
  }
  const unsigned default_port = scheme == "https" ? 443 : 80;
  unsigned port = default_port;
  if (hp->port) {
    auto checked = CheckPort(*hp->port);
    if (!checked) return Fail(checked.error());
    port = *checked;
  }
  auto path = NormalPath(raw_path);
  if (!path) return Fail(path.error());
  std::string out = scheme + "://" + hp->host;
  if (port != default_port) out += ":" + std::to_string(port);
  out += *path;
  if (out.size() > kMaxServerLength) return Fail(LongerThan());
  return out;
}

base::Result<std::string> NormalizeTarget(std::string_view text) {
  const Error not_host_port("the target must be host:port, for example 127.0.0.1:5900");
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return Fail(not_host_port);
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return Fail(not_host_port);
    }
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.find_first_of("[]") != std::string_view::npos ||
      port.find_first_of("[]") != std::string_view::npos) {
    return Fail(not_host_port);
  }
  std::string lower = Lower(host);
  if (lower != "::1" && lower != "127.0.0.1" && lower != "localhost") {
    return Fail(Error(
        "the target must be 127.0.0.1, ::1 or localhost: the connector reaches the screen server "
        "on this computer only"));
  }
  auto checked = CheckPort(port);
  if (!checked) return Fail(checked.error());
  if (lower == "::1") lower = "[::1]";
  return lower + ":" + std::to_string(*checked);
}

}  // namespace velmora::store
