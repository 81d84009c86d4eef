// The Linux console: the active session of seat0 as logind records it under /run/systemd, or,
// where logind does not run, the active virtual terminal and its utmp login record.
//
// Session ids: logind names sessions "N" (the audit session id) or "cN"; they are written as N
// and as 0x80000000 | N, so no session is 0 or kNoSession. Without logind a session is the
// number of its virtual terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/winsession/console.h"

namespace velmora::winsession {

struct ConsolePaths {
  std::string run = "/run/systemd";  // logind's seats/ and sessions/
  std::string active_tty = "/sys/class/tty/tty0/active";
  std::string utmp = "/var/run/utmp";
};

class LinuxConsole final : public ConsoleSource {
 public:
  explicit LinuxConsole(ConsolePaths paths = {}) : paths_(std::move(paths)) {}

  std::uint32_t Console() const override;
  Account User(std::uint32_t session) const override;
  // The account of a greeter's session; without logind there is none (the sign-in screen of a
  // terminal is a login prompt, no display).
  Account SignInAccount(std::uint32_t session) const override;
  base::Result<std::string> LookupAccount(std::string_view name) const override;
  std::string Display(std::uint32_t session) const override;

 private:
  bool LogindRuns() const;
  ConsolePaths paths_;
};

// A logind session name as a session id, and back; none for a name of another form.
std::optional<std::uint32_t> SessionNumber(std::string_view name);
std::string SessionName(std::uint32_t session);

}  // namespace velmora::winsession
