// screen.key, the local VNC server's password, and proxy.url, the stored proxy.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"
#include "internal/proxychoice/proxy.h"
#include "internal/store/layout.h"

namespace velmora::store {

inline const base::Error ErrNoScreenPassword("this computer has no screen password yet");

// 1 to 64 printable ASCII characters, the blank included.
base::Result<void> ValidScreenPassword(std::string_view password);

base::Result<void> SaveScreenPassword(const Layout& layout, std::string_view password);
// ErrNoScreenPassword when there is no file.
base::Result<base::Secret> LoadScreenPassword(const Layout& layout);
// A missing file is no error.
base::Result<void> DeleteScreenPassword(const Layout& layout);

// Stores the proxy's normal form.
base::Result<void> SaveProxy(const Layout& layout, std::string_view address);
// None when there is no file.
base::Result<std::optional<proxychoice::ProxyURL>> LoadProxy(const Layout& layout);
// A missing file is no error.
base::Result<void> DeleteProxy(const Layout& layout);

}  // namespace velmora::store
