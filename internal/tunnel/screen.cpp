#include "internal/tunnel/screen.h"

#include "internal/store/address.h"
#include "internal/store/secrets.h"

namespace velmora::tunnel {

Screen checkScreen(const Screen& given) {
  if (given.Protocol == kProtocolOwn) {
    if (given.Method != kMethodCapture) return {};
    return Screen::Own();
  }
  if (given.Protocol != kProtocolVNC && given.Protocol != kProtocolRDP) return {};
  if (given.Target.empty()) return {};
  const auto normal = store::NormalizeTarget(given.Target);
  if (!normal || *normal != given.Target) return {};
  Screen out = given.Clone();
  out.Target = dialAddress(given.Target);
  if (out.Protocol == kProtocolVNC) {
    out.Username.clear();
  } else if (!ValidRDPUsername(out.Username)) {
    return {};
  }
  if (!out.Password.Empty() && !store::ValidScreenPassword(out.Password.View())) {
    out.Password.Clear();
  }
  return out;
}

std::string dialAddress(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::string(address);
  const std::string_view host = address.substr(0, colon);
  // A bare IPv6 address has more colons and no brackets: it does not split into host and port.
  if (host.find(':') != std::string_view::npos && !(host.starts_with('[') && host.ends_with(']'))) {
    return std::string(address);
  }
  if (host == "localhost") return "127.0.0.1" + std::string(address.substr(colon));
  return std::string(address);
}

bool ValidRDPUsername(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  if (name.front() < 'a' || name.front() > 'z') return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace velmora::tunnel
