// The install and uninstall commands. Install registers both services to run the programs of the
// version folder it runs from, sets up the screen server on 127.0.0.1:5900 with the system's own
// password, sets the server, and proves the result, all inside one update transaction; the same
// command serves a first installation and every update. Uninstall removes what the system set up.
//
// Both run on the caller's thread and block it (service waits, the installer, the screen
// server's wait).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "cmd/velmora-connect/dispatch.h"
#include "cmd/velmora-connect/update.h"
#include "internal/screen/screen.h"
#include "internal/service/control.h"
#include "internal/tightvnc/setup.h"

namespace velmora::connect {

inline constexpr std::string_view kScreenAddress = "127.0.0.1:5900";
inline constexpr std::uint16_t kScreenPort = 5900;

// What install and uninstall need of the computer; installSystem() is this one's.
struct installSystem {
  updateSystem update{};
  tightvnc::Platform vnc{};
  service::Waits waits{};  // uninstall's service stops
  std::function<base::Result<std::vector<screen::Listener>>(std::uint16_t port)> listeners =
      screen::Listeners;
  // The wait for the screen server to answer, and the pause after each probe that found none.
  std::chrono::milliseconds screenWait{30000};
  std::chrono::milliseconds probePause{1000};
};
installSystem realInstallSystem();

// The six lines of install's usage text.
std::string_view installUsage();

// 0 installed; 1 refused before the transaction; 2 usage, or failed after the transaction began.
int install(Args args, app a);
int install(Args args, const app& a, const installSystem& sys);

// 0 everything removed; 1 not elevated, another update running, or a removal failed; 2 an
// argument.
int uninstall(Args args, app a);
int uninstall(Args args, const app& a, const installSystem& sys);

}  // namespace velmora::connect
