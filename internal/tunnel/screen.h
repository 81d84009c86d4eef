// What the tunnel offers as the screen, and the checks a screen passes before it is offered.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/secret.h"

namespace velmora::tunnel {

inline constexpr std::string_view kProtocolOwn = "own";
inline constexpr std::string_view kProtocolVNC = "vnc";
inline constexpr std::string_view kProtocolRDP = "rdp";  // declared, not offered on this system
inline constexpr std::string_view kMethodCapture = "capture";

// An empty record means nothing is offered.
struct Screen {
  std::string Target;
  std::string Protocol;
  std::string Username;
  base::Secret Password;
  std::string Method;

  static Screen Own() {
    return {{}, std::string(kProtocolOwn), {}, {}, std::string(kMethodCapture)};
  }
  static Screen VNC(std::string target, base::Secret password) {
    return {std::move(target), std::string(kProtocolVNC), {}, std::move(password), {}};
  }
  Screen Clone() const { return {Target, Protocol, Username, Password.Clone(), Method}; }
  bool Empty() const {
    return Target.empty() && Protocol.empty() && Username.empty() && Password.Empty() &&
           Method.empty();
  }
};

// A screen as the hub gave it, made safe to offer: the own capture only with the method
// "capture", other screens only on a loopback target (rewritten for dialling); a password that
// breaks the password rule is dropped, the screen still offered.
Screen checkScreen(const Screen& given);

// "localhost" as the host becomes 127.0.0.1; every other address is kept as it is.
std::string dialAddress(std::string_view address);

// "^[a-z][a-z0-9]{0,31}$".
bool ValidRDPUsername(std::string_view name);

}  // namespace velmora::tunnel
