#include "internal/store/secrets.h"

#include <algorithm>
#include <string>

namespace velmora::store {
namespace {

// Text plus a newline in one buffer that the Secret wipes on every way out.
base::Secret Line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line += text;
  line += '\n';
  return base::Secret::Take(line);
}

}  // namespace

base::Result<void> ValidScreenPassword(std::string_view password) {
  if (password.empty() || password.size() > 64) {
    return base::Fail(base::Error("the screen password must be 1 to 64 characters"));
  }
  if (!std::ranges::all_of(password, [](char c) { return c >= 0x20 && c <= 0x7e; })) {
    return base::Fail(
        base::Error("the screen password may use only printable ASCII characters (letters, digits, "
                    "punctuation and spaces)"));
  }
  return {};
}

base::Result<void> SaveScreenPassword(const Layout& layout, std::string_view password) {
  if (auto ok = ValidScreenPassword(password); !ok) return ok;
  if (auto ok = layout.checkDir(); !ok) return ok;
  const base::Secret text = Line(password);
  if (auto ok = layout.writeAtomic(layout.Path(kScreenKeyFile.name), text.Bytes(), false,
                                  kScreenKeyFile.secret); !ok) {
    return base::Fail("write the screen password: {}", ok.error());
  }
  return {};
}

base::Result<base::Secret> LoadScreenPassword(const Layout& layout) {
  const std::string path = layout.Path(kScreenKeyFile.name);
  auto read = layout.readPrivate(path, kScreenKeyFile.limit, kScreenKeyFile.secret);
  if (!read) return base::Fail(read.error());
  if (!*read) return base::Fail(ErrNoScreenPassword);
  std::string_view password = (*read)->View();
  if (password.ends_with('\n')) password.remove_suffix(1);
  if (!ValidScreenPassword(password)) {
    return base::Fail("{} is damaged. Delete it with: {}, then run join again to give the password",
                      path, RemoveCmd(path));
  }
  return base::Secret(password);
}

base::Result<void> DeleteScreenPassword(const Layout& layout) {
  return layout.Remove(kScreenKeyFile);
}

base::Result<void> SaveProxy(const Layout& layout, std::string_view address) {
  auto proxy = proxychoice::NormalizeProxy(address);
  if (!proxy) return base::Fail(proxy.error());
  if (auto ok = layout.checkDir(); !ok) return ok;
  const base::Secret text = Line(proxy->Text().View());
  if (auto ok = layout.writeAtomic(layout.Path(kProxyFile.name), text.Bytes(), false,
                                  kProxyFile.secret); !ok) {
    return base::Fail("write the proxy setting: {}", ok.error());
  }
  return {};
}

base::Result<std::optional<proxychoice::ProxyURL>> LoadProxy(const Layout& layout) {
  const std::string path = layout.Path(kProxyFile.name);
  auto read = layout.readPrivate(path, kProxyFile.limit, kProxyFile.secret);
  if (!read) return base::Fail(read.error());
  if (!*read) return std::optional<proxychoice::ProxyURL>();
  auto proxy = proxychoice::NormalizeProxy((*read)->View());
  if (!proxy) {
    return base::Fail("{} is damaged: set the proxy again with {}, or remove it with {}", path,
                      Cmd("proxy set <address>"), Cmd("proxy clear"));
  }
  return std::optional<proxychoice::ProxyURL>(std::move(*proxy));
}

base::Result<void> DeleteProxy(const Layout& layout) { return layout.Remove(kProxyFile); }

}  // namespace velmora::store
