// The Linux side of a start: accounts from the passwd and group databases, a process's token
// from /proc, and the helper made with fork and exec under the account's ids, in a cgroup of its
// own (the job), with no capabilities.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/screenlauncher/helper_posix.h"
#include "internal/screenlauncher/job_posix.h"
#include "internal/screenlauncher/privileges_posix.h"
#include "internal/screenlauncher/start.h"
#include "internal/winacl/describe_posix.h"
#include "internal/winsession/console_posix.h"

namespace velmora::screenlauncher {
namespace {

base::Error SystemError(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(err)));
}

// An account as Linux knows it, and the capabilities a process of it starts with.
class AccountToken final : public Token {
 public:
  AccountToken(std::uint32_t uid, std::uint32_t gid, std::vector<gid_t> groups, std::string name,
               std::string home, std::string shell, std::vector<int> capabilities)
      : uid_(uid),
        gid_(gid),
        groups_(std::move(groups)),
        name_(std::move(name)),
        home_(std::move(home)),
        shell_(std::move(shell)),
        privileges_(std::move(capabilities)) {}

  PrivilegeToken& Privileges() override { return privileges_; }
  Result<std::string> User() const override { return winacl::UserSID(uid_); }

  std::uint32_t uid_;
  std::uint32_t gid_;
  std::vector<gid_t> groups_;
  std::string name_;
  std::string home_;
  std::string shell_;
  CapabilityToken privileges_;
};

// The account of a passwd entry: its groups from the group database; a new process of uid 0
// would start with every capability.
Result<std::unique_ptr<AccountToken>> AccountOf(const struct passwd& entry,
                                                std::vector<int> capabilities) {
  std::vector<gid_t> groups(64);
  int count = static_cast<int>(groups.size());
  while (getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &count) < 0) {
    if (count <= static_cast<int>(groups.size()))
      return base::Fail("the groups of {}", entry.pw_name);
    groups.resize(static_cast<std::size_t>(count));
  }
  groups.resize(static_cast<std::size_t>(count));
  return std::make_unique<AccountToken>(entry.pw_uid, entry.pw_gid, std::move(groups),
                                        entry.pw_name, entry.pw_dir, entry.pw_shell,
                                        std::move(capabilities));
}

Result<std::unique_ptr<AccountToken>> AccountByName(const std::string& name) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int err = getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
  if (err != 0) return base::Fail(SystemError("look up the account", err));
  if (found == nullptr) return base::Fail("no account is named {}", name);
  return AccountOf(entry, entry.pw_uid == 0 ? AllCapabilities() : std::vector<int>{});
}

Result<std::unique_ptr<AccountToken>> AccountByUid(std::uint32_t uid, std::vector<int> caps) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  const int err = getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  if (err != 0) return base::Fail(SystemError("look up the account", err));
  if (found == nullptr) return base::Fail("no account has the id {}", uid);
  return AccountOf(entry, std::move(caps));
}

std::optional<std::string> StatusLine(const std::string& status, std::string_view key) {
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return line.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The capabilities of a /proc status mask in hexadecimal.
std::vector<int> CapabilitiesOfMask(const std::string& hex) {
  std::uint64_t mask = 0;
  const std::string trimmed = hex.substr(hex.find_first_not_of(" \t"));
  std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), mask, 16);
  std::vector<int> out;
  for (int capability : AllCapabilities()) {
    if (capability < 64 && (mask >> capability & 1U) != 0) out.push_back(capability);
  }
  return out;
}

constexpr char kLogindSessions[] = "/run/systemd/sessions/";

// Whether a /proc/PID/cgroup text puts the process in the scope, in any hierarchy.
bool InScope(const std::string& cgroups, std::string_view scope) {
  std::istringstream in(cgroups);
  std::string line;
  while (std::getline(in, line)) {
    const auto path = line.find(':', line.find(':') + 1);
    if (path == std::string::npos) continue;
    const std::string_view where = std::string_view(line).substr(path + 1);
    if (where.ends_with(scope) || where.find(std::string(scope) + "/") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

class LinuxSystem final : public System {
 public:
  Result<std::unique_ptr<Token>> SessionUserToken(const winsession::ConsoleSource& console,
                                                  std::uint32_t session) override {
    const winsession::Account account = console.User(session);
    if (account.user.empty()) return base::Fail("nobody is signed in to session {}", session);
    auto token = AccountByName(account.user);
    if (!token) return base::Fail(token.error());
    return std::unique_ptr<Token>(std::move(*token));
  }

  // Only a greeter's session shows a sign-in screen, and its account must not be root: a helper
  // never runs as root on a display.
  Result<std::string> SignInAccount(const winsession::ConsoleSource& console,
                                    std::uint32_t session) override {
    const winsession::Account greeter = console.SignInAccount(session);
    if (greeter.user.empty()) {
      return base::Fail("session {} shows no sign-in screen", winsession::SessionName(session));
    }
    auto token = AccountByName(greeter.user);
    if (!token) return base::Fail(token.error());
    if ((*token)->uid_ == 0) return base::Fail("the sign-in screen runs as root");
    return winacl::UserSID((*token)->uid_);
  }

  // The processes of the session: those in its cgroup (logind's session-NAME.scope) and its
  // leader.
  Result<std::vector<std::uint32_t>> SignInProcesses(const winsession::ConsoleSource&,
                                                     std::uint32_t session) override {
    const std::string name = winsession::SessionName(session);
    const std::string scope = "/session-" + name + ".scope";
    std::uint32_t leader = 0;
    std::istringstream record(ReadFile(kLogindSessions + name));
    for (std::string line; std::getline(record, line);) {
      if (line.starts_with("LEADER=")) {
        std::from_chars(line.data() + 7, line.data() + line.size(), leader);
      }
    }
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return base::Fail(SystemError("open /proc", errno));
    std::vector<std::uint32_t> pids;
    while (const struct dirent* entry = ::readdir(dir)) {
      std::uint32_t pid = 0;
      const std::string_view entry_name = entry->d_name;
      const auto [end, ec] =
          std::from_chars(entry_name.data(), entry_name.data() + entry_name.size(), pid);
      if (ec != std::errc() || end != entry_name.data() + entry_name.size()) continue;
      if (pid == leader || InScope(ReadFile(fmt::format("/proc/{}/cgroup", pid)), scope)) {
        pids.push_back(pid);
      }
    }
    ::closedir(dir);
    return pids;
  }

  Result<std::unique_ptr<Token>> OpenToken(std::uint32_t pid) override {
    const std::string status = ReadFile(fmt::format("/proc/{}/status", pid));
    const auto uids = StatusLine(status, "Uid");
    const auto permitted = StatusLine(status, "CapPrm");
    if (!uids || !permitted) return base::Fail("no process has the id {}", pid);
    std::istringstream fields(*uids);
    std::uint32_t real = 0;
    std::uint32_t effective = 0;
    fields >> real >> effective;
    auto token = AccountByUid(effective, CapabilitiesOfMask(*permitted));
    if (!token) return base::Fail(token.error());
    return std::unique_ptr<Token>(std::move(*token));
  }

  Result<std::unique_ptr<Token>> Duplicate(Token& token) override {
    auto* account = dynamic_cast<AccountToken*>(&token);
    if (account == nullptr) return base::Fail(base::Error("not a token of this system"));
    return std::unique_ptr<Token>(std::make_unique<AccountToken>(*account));
  }

  Result<std::unique_ptr<Spawned>> Spawn(Token& token, const SpawnRequest& request) override {
    auto* account = dynamic_cast<AccountToken*>(&token);
    if (account == nullptr) return base::Fail(base::Error("not a token of this system"));
    ProcessSpec spec{
        .path = request.helper,
        .args = CommandLine(request.pipe, request.desktop),
        .uid = account->uid_,
        .gid = account->gid_,
        .groups = account->groups_,
        .capabilities = account->privileges_.Capabilities(),
        .env = {},
        .raise_before_exec = request.raise_before_exec,
    };
    spec.env = {"HOME=" + account->home_, "USER=" + account->name_, "LOGNAME=" + account->name_,
                "SHELL=" + account->shell_, "PATH=/usr/local/bin:/usr/bin:/bin"};
    const std::string runtime = fmt::format("/run/user/{}", account->uid_);
    struct stat info {};
    if (::stat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
        info.st_uid == account->uid_) {
      spec.env.push_back("XDG_RUNTIME_DIR=" + runtime);
    }
    if (!request.display.empty()) spec.env.push_back("DISPLAY=" + request.display);
    return SpawnHelper(spec);
  }

  PrivilegeToken& Own() override { return own_; }
  Result<void> PrepareJobs() override { return Job::Prepare(); }

 private:
  ProcessToken own_;
};

}  // namespace

System& SystemPlatform() {
  static LinuxSystem system;
  return system;
}

}  // namespace velmora::screenlauncher
