#include "internal/winsession/console_posix.h"

#include <fmt/format.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "internal/winacl/describe_posix.h"

namespace velmora::winsession {
namespace {

constexpr std::uint32_t kOtherSessions = 0x80000000;

std::optional<std::uint32_t> ParseNumber(std::string_view text) {
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// One KEY=value line of a logind state file; empty when the file or the key is missing.
std::string ReadKey(const std::string& path, std::string_view key) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.starts_with(key) && line[key.size()] == '=') {
      return line.substr(key.size() + 1);
    }
  }
  return {};
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The virtual terminal a utmp line names ("tty3" is 3), if it names one.
std::optional<std::uint32_t> TerminalNumber(std::string_view line) {
  if (!line.starts_with("tty")) return std::nullopt;
  auto n = ParseNumber(line.substr(3));
  if (!n || *n == 0) return std::nullopt;
  return n;
}

// The user of the newest login record on the terminal; empty when it shows a login prompt.
std::string TerminalUser(const std::string& utmp_path, std::uint32_t terminal) {
  std::ifstream in(utmp_path, std::ios::binary);
  std::string user;
  struct utmp record {};
  while (in.read(reinterpret_cast<char*>(&record), sizeof record)) {
    const std::string_view line(record.ut_line, strnlen(record.ut_line, sizeof record.ut_line));
    if (TerminalNumber(line) != terminal) continue;
    if (record.ut_type == USER_PROCESS) {
      user.assign(record.ut_user, strnlen(record.ut_user, sizeof record.ut_user));
    } else if (record.ut_type == DEAD_PROCESS || record.ut_type == LOGIN_PROCESS) {
      user.clear();
    }
  }
  return user;
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> SessionNumber(std::string_view name) {
  if (name.starts_with('c')) {
    auto n = ParseNumber(name.substr(1));
    if (!n || *n == 0 || *n >= kOtherSessions) return std::nullopt;
    return kOtherSessions | *n;
  }
  auto n = ParseNumber(name);
  if (!n || *n == 0 || *n >= kOtherSessions) return std::nullopt;
  return n;
}

std::string SessionName(std::uint32_t session) {
  if ((session & kOtherSessions) != 0) return fmt::format("c{}", session & ~kOtherSessions);
  return fmt::format("{}", session);
}

bool LinuxConsole::LogindRuns() const {
  struct stat info {};
  return ::stat((paths_.run + "/seats").c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::uint32_t LinuxConsole::Console() const {
  if (LogindRuns()) {
    return SessionNumber(ReadKey(paths_.run + "/seats/seat0", "ACTIVE")).value_or(kNoSession);
  }
  return TerminalNumber(ReadFirstLine(paths_.active_tty)).value_or(kNoSession);
}

Account LinuxConsole::User(std::uint32_t session) const {
  if (session == kNoSession) return {};
  if (LogindRuns()) {
    const std::string file = paths_.run + "/sessions/" + SessionName(session);
    // A greeter's session shows the sign-in screen: nobody is signed in yet.
    if (ReadKey(file, "CLASS") != "user") return {};
    return {.domain = {}, .user = ReadKey(file, "USER")};
  }
  return {.domain = {}, .user = TerminalUser(paths_.utmp, session)};
}

Account LinuxConsole::SignInAccount(std::uint32_t session) const {
  if (session == kNoSession || !LogindRuns()) return {};
  const std::string file = paths_.run + "/sessions/" + SessionName(session);
  if (ReadKey(file, "CLASS") != "greeter") return {};
  return {.domain = {}, .user = ReadKey(file, "USER")};
}

std::string LinuxConsole::Display(std::uint32_t session) const {
  if (session == kNoSession || !LogindRuns()) return {};
  return ReadKey(paths_.run + "/sessions/" + SessionName(session), "DISPLAY");
}

base::Result<std::string> LinuxConsole::LookupAccount(std::string_view name) const {
  std::string_view user = name;
  if (const auto slash = name.find('\\'); slash != std::string_view::npos) {
    // Accounts here are the computer's own: the only domain is this computer's name.
    if (!EqualFold(name.substr(0, slash), HostName())) {
      return base::Fail("look up the account {}: no such account", name);
    }
    user = name.substr(slash + 1);
  }
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const std::string user_text(user);
  const int err = getpwnam_r(user_text.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0) return base::Fail("look up the account {}: {}", name, std::strerror(err));
  if (found == nullptr) return base::Fail("look up the account {}: no such account", name);
  return winacl::UserSID(found->pw_uid);
}

const ConsoleSource& SystemConsole() {
  static const LinuxConsole console;
  return console;
}

}  // namespace velmora::winsession
