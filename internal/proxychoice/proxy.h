// Proxy addresses: the one accepted form, and the only form in which one is ever shown.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace velmora::proxychoice {

inline const base::Error ErrProxyNotValid(
    "the proxy address is not valid: write the proxy as http://host:port, https://host:port, "
    "socks5://host:port or socks5h://host:port (user:password@ before the host if it needs them)");
inline const base::Error ErrProxyNotSupported(
    "this kind of proxy is not supported: write the proxy as http://host:port, "
    "https://host:port, socks5://host:port or socks5h://host:port (user:password@ before the host "
    "if it needs them)");
inline const base::Error ErrProxyPort(
    "the proxy's port is not valid: write the proxy as http://host:port, https://host:port, "
    "socks5://host:port or socks5h://host:port (user:password@ before the host if it needs them)");

// A proxy address. The whole text lives in a Secret because it may carry a user and password;
// the scheme, host and port are not secret.
class ProxyURL {
 public:
  ProxyURL(std::string scheme, std::string host, std::optional<std::string> port, base::Secret text)
      : scheme_(std::move(scheme)),
        host_(std::move(host)),
        port_(std::move(port)),
        text_(std::move(text)) {}
  ProxyURL Clone() const { return ProxyURL(scheme_, host_, port_, text_.Clone()); }

  // Lower case. "http", "https", "socks5" or "socks5h" for a stored proxy; an environment proxy
  // may name another scheme, which the dialer then refuses.
  const std::string& Scheme() const { return scheme_; }
  // As written; an IPv6 address keeps its brackets.
  const std::string& Host() const { return host_; }
  // The port as written, when one was (possibly empty after a lone ":").
  const std::optional<std::string>& Port() const { return port_; }
  // The full address with user and password: for the dialer and the proxy file only.
  const base::Secret& Text() const { return text_; }

 private:
  std::string scheme_;
  std::string host_;
  std::optional<std::string> port_;
  base::Secret text_;
};

// The longest normal form: what the proxy file holds, less its newline.
inline constexpr std::size_t kMaxProxyText = 1024;

// Checks a proxy address and gives its normal form (scheme in lower case, no path, user
// information escaped), which must fit the proxy file.
base::Result<ProxyURL> NormalizeProxy(std::string_view text);

// scheme://host:port: never the user or the password. Empty for no proxy.
std::string ShowProxy(const ProxyURL* proxy);
inline std::string ShowProxy(const std::optional<ProxyURL>& proxy) {
  return ShowProxy(proxy ? &*proxy : nullptr);
}

// What the address's user information holds.
struct UserInfo {
  bool user = false;      // a user name, empty or not
  bool password = false;  // a password after the user's ":", empty or not
};
UserInfo UserInfoOf(const ProxyURL& proxy);

// The address with password put after its user (both percent-encoded, so no character of
// either can move the host); none when the address names no user or grows past kMaxProxyText.
std::optional<ProxyURL> WithPassword(const ProxyURL& proxy, std::string_view password);

namespace detail {
// The parts of a URL as a generic parser sees them; the user information stays escaped.
struct URLParts {
  std::string scheme;  // as written
  bool has_authority = false;
  std::optional<base::Secret> userinfo;  // re-escaped
  std::string host;                      // as written, brackets kept
  std::optional<std::string> port;
  std::string path;  // also the opaque part when there is no authority
  bool has_query = false;
  bool has_fragment = false;
};
// Fails only for text that is no URL at all.
base::Result<URLParts> ParseURL(std::string_view text);
// scheme://[userinfo@]host[:port], the scheme given in lower case.
ProxyURL FromParts(std::string scheme, const URLParts& parts);
}  // namespace detail

}  // namespace velmora::proxychoice
