#include "internal/screenlauncher/start.h"

#include <filesystem>
#include <utility>

#include "internal/launchproto/protocol.h"

namespace velmora::screenlauncher {
namespace {

using Started = std::expected<std::unique_ptr<Helper>, StartFailure>;

std::unexpected<StartFailure> Failed(std::string word, base::Error err) {
  return std::unexpected(StartFailure{std::move(word), std::move(err)});
}

Result<std::unique_ptr<Token>> WinlogonToken(System& system, std::uint32_t session) {
  auto candidates = system.SignInProcesses(session);
  if (!candidates) return base::Fail("process list: {}", candidates.error());
  using TokenPtr = std::unique_ptr<Token>;
  return FirstSystem<std::uint32_t, TokenPtr>(
      *candidates, [&](const std::uint32_t& pid) { return system.OpenToken(pid); },
      [](const TokenPtr& token) { return token->User(); });
}

// A primary copy of the token with every privilege but the one all accounts have removed.
Result<std::unique_ptr<Token>> StripCopy(System& system, Token& token) {
  auto copy = system.Duplicate(token);
  if (!copy) return base::Fail("duplicate the token: {}", copy.error());
  if (auto stripped = RemovePrivileges((*copy)->Privileges(), HelperKeeps); !stripped) {
    return base::Fail("remove the helper's privileges: {}", stripped.error());
  }
  return copy;
}

// Switches the launcher's kept privileges off again however the start ends.
class EnabledPrivileges {
 public:
  explicit EnabledPrivileges(PrivilegeToken& own) : own_(own) {}
  EnabledPrivileges(const EnabledPrivileges&) = delete;
  EnabledPrivileges& operator=(const EnabledPrivileges&) = delete;
  ~EnabledPrivileges() { (void)Enable(own_, false); }

 private:
  PrivilegeToken& own_;
};

}  // namespace

std::mutex& StartLock() {
  static std::mutex lock;
  return lock;
}

bool AccountOK(std::string_view desktop, std::string_view user) {
  if (desktop == "default") return !user.empty() && user != launchproto::kLocalSystem;
  if (desktop == "winlogon") return user == launchproto::kLocalSystem;
  return false;
}

std::vector<std::string> CommandLine(std::string_view pipe, std::string_view desktop) {
  return {"--connect", std::string(pipe), "--desktop", std::string(desktop)};
}

Started Start(const base::Executor& executor, std::string_view pipe, std::string_view desktop,
              const StartOptions& options) {
  if (!launchproto::ValidHelperPipe(pipe) || !launchproto::ValidDesktop(desktop)) {
    return Failed("bad_request", base::Error("not a helper pipe or desktop"));
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options.helper, ec)) {
    return Failed("no_helper", base::Error("the helper is not installed"));
  }
  const std::uint32_t session = options.console->Console();
  if (session == winsession::kNoSession) {
    return Failed("no_session", base::Error("no console session"));
  }

  const std::lock_guard lock(StartLock());
  System& system = *options.system;
  if (auto on = Enable(system.Own(), true); !on) {
    (void)Enable(system.Own(), false);
    return Failed("spawn", base::Errorf("enable the privileges: {}", on.error()));
  }
  const EnabledPrivileges enabled(system.Own());

  Result<std::unique_ptr<Token>> token = desktop == "default"
                                             ? system.SessionUserToken(*options.console, session)
                                             : WinlogonToken(system, session);
  if (!token) {
    if (desktop == "default") {
      return Failed("no_user", base::Errorf("WTSQueryUserToken: {}", token.error()));
    }
    return Failed("no_token", token.error());
  }
  auto copy = StripCopy(system, **token);
  token->reset();
  if (!copy) return Failed("no_token", copy.error());

  auto user = (*copy)->User();
  if (!user || !AccountOK(desktop, *user)) {
    return Failed("no_token", base::Error("the token is not of the account of this desktop"));
  }
  auto helper = system.Spawn(executor, **copy,
                             SpawnRequest{.helper = options.helper,
                                          .pipe = std::string(pipe),
                                          .desktop = std::string(desktop),
                                          .user = *user,
                                          .session = session,
                                          .display = options.console->Display(session),
                                          .log = options.log});
  if (!helper) return Failed("spawn", helper.error());
  (*helper)->Place(session, std::string(desktop));
  return std::move(*helper);
}

}  // namespace velmora::screenlauncher
