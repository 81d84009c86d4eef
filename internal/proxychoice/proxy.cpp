#include "internal/proxychoice/proxy.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "internal/base/secret.h"
#include "internal/proxychoice/ipaddr.h"

namespace velmora::proxychoice {
namespace detail {

namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) {
  return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos;
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes into out; false for a broken escape.
bool Unescape(std::string_view text, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = HexValue(text[i + 1]);
    const int lo = HexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

// Escapes what user information needs escaped: all but the unreserved characters and
// "$&+,;=" (":" separates the password, so it is escaped too).
void EscapeUserinfo(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : text) {
    if (IsUnreserved(c) || std::string_view("$&+,;=").find(c) != std::string_view::npos) {
      out += c;
    } else {
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0f];
    }
  }
}

base::Result<base::Secret> NormalUserinfo(std::string_view raw) {
  for (const char c : raw) {
    if (!IsUnreserved(c) && !IsSubDelim(c) && c != ':' && c != '%' && c != '@') {
      return base::Fail("invalid user information");
    }
  }
  const std::size_t colon = raw.find(':');
  std::string user;
  std::string password;
  std::string out;
  out.reserve(raw.size() * 3);  // no reallocation leaves a copy behind
  user.reserve(raw.size());
  password.reserve(raw.size());
  const bool ok = Unescape(raw.substr(0, colon), user) &&
                  (colon == std::string_view::npos || Unescape(raw.substr(colon + 1), password));
  if (ok) {
    EscapeUserinfo(user, out);
    if (colon != std::string_view::npos) {
      out += ':';
      EscapeUserinfo(password, out);
    }
  }
  base::Wipe(user);
  base::Wipe(password);
  // Taken into wiped storage here: a short text moved on would leave its bytes behind.
  base::Secret normal = base::Secret::Take(out);
  if (!ok) return base::Fail("invalid escape in user information");
  return normal;
}

base::Result<void> ParseAuthority(std::string_view authority, URLParts& parts) {
  parts.has_authority = true;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    auto userinfo = NormalUserinfo(authority.substr(0, at));
    if (!userinfo) return base::Fail(userinfo.error());
    parts.userinfo = std::move(*userinfo);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return base::Fail("missing ] in host");
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return base::Fail("text after the IPv6 address");
      port = rest.substr(1);
    }
    const std::string_view inner = host.substr(1, host.size() - 2);
    if (inner.find(':') == std::string_view::npos || !ParseIP(inner)) {
      return base::Fail("not an IPv6 address in brackets");
    }
  } else {
    if (const std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (!std::ranges::all_of(host, [](char c) { return IsUnreserved(c) || IsSubDelim(c); })) {
      return base::Fail("invalid character in host");
    }
  }
  if (port && !std::ranges::all_of(*port, IsDigit)) return base::Fail("invalid port");
  parts.host = std::string(host);
  if (port) parts.port = std::string(*port);
  return {};
}

}  // namespace

ProxyURL FromParts(std::string scheme, const URLParts& parts) {
  std::string text;
  // Reserved up front so that no reallocation leaves a copy of the password behind.
  text.reserve(scheme.size() + 4 + (parts.userinfo ? parts.userinfo->Size() : 0) +
               parts.host.size() + 8);
  text += scheme;
  text += "://";
  if (parts.userinfo) {
    text += parts.userinfo->View();
    text += '@';
  }
  text += parts.host;
  if (parts.port) text += ":" + *parts.port;
  return ProxyURL(std::move(scheme), parts.host, parts.port, base::Secret::Take(text));
}

base::Result<URLParts> ParseURL(std::string_view text) {
  if (std::ranges::any_of(text, [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x21 || b > 0x7e;
      })) {
    return base::Fail("the URL has a blank, a control character or a non-ASCII byte");
  }
  URLParts parts;
  if (const std::size_t hash = text.find('#'); hash != std::string_view::npos) {
    parts.has_fragment = true;
    text = text.substr(0, hash);
  }
  std::string_view rest = text;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return base::Fail("missing scheme");
      parts.scheme = std::string(text.substr(0, i));
      rest = text.substr(i + 1);
    }
    break;
  }
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    parts.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    if (auto ok = ParseAuthority(rest.substr(0, slash), parts); !ok) return base::Fail(ok.error());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  } else if (parts.scheme.empty() &&
             rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
    return base::Fail("first path segment has a colon");
  }
  std::string unescaped;
  if (!Unescape(rest, unescaped)) return base::Fail("invalid escape in path");
  parts.path = std::string(rest);
  return parts;
}

}  // namespace detail

namespace {

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

base::Result<ProxyURL> NormalizeProxy(std::string_view text) {
  text = Trim(text);
  if (text.empty() || text.size() > 1024 ||
      text.find_first_of(" \t\r\n") != std::string_view::npos) {
    return base::Fail(ErrProxyNotValid);
  }
  auto parts = detail::ParseURL(text);
  if (!parts) return base::Fail(ErrProxyNotValid);
  const std::string scheme = Lower(parts->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "socks5" && scheme != "socks5h") {
    return base::Fail(ErrProxyNotSupported);
  }
  if (!parts->has_authority || parts->host.empty() ||
      (!parts->path.empty() && parts->path != "/") || parts->has_query || parts->has_fragment) {
    return base::Fail(ErrProxyNotValid);
  }
  if (parts->port) {
    unsigned value = 0;
    const std::string& port = *parts->port;
    const auto res = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || res.ec != std::errc() || value < 1 || value > 65535) {
      return base::Fail(ErrProxyPort);
    }
  }
  auto normal = detail::FromParts(scheme, *parts);
  // A setting that is saved must load again.
  if (normal.Text().Size() > kMaxProxyText) return base::Fail(ErrProxyNotValid);
  return normal;
}

UserInfo UserInfoOf(const ProxyURL& proxy) {
  auto parts = detail::ParseURL(proxy.Text().View());
  if (!parts || !parts->userinfo) return {};
  return {true, parts->userinfo->View().find(':') != std::string_view::npos};
}

std::optional<ProxyURL> WithPassword(const ProxyURL& proxy, std::string_view password) {
  auto parts = detail::ParseURL(proxy.Text().View());
  if (!parts || !parts->userinfo) return std::nullopt;
  const std::string_view escaped = parts->userinfo->View();
  const std::string_view user = escaped.substr(0, escaped.find(':'));
  std::string userinfo;
  userinfo.reserve(user.size() + 1 + password.size() * 3);  // no copy of it left behind
  userinfo += user;
  userinfo += ':';
  detail::EscapeUserinfo(password, userinfo);
  parts->userinfo = base::Secret::Take(userinfo);
  auto with = detail::FromParts(proxy.Scheme(), *parts);
  if (with.Text().Size() > kMaxProxyText) return std::nullopt;
  return with;
}

std::string ShowProxy(const ProxyURL* proxy) {
  if (proxy == nullptr) return "";
  std::string out = proxy->Scheme() + "://" + proxy->Host();
  if (proxy->Port()) out += ":" + *proxy->Port();
  return out;
}

}  // namespace velmora::proxychoice
