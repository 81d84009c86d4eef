// Starting the screen helper in the console session: the checks in their order, each with its
// failure word, the token of the desktop's account stripped of its privileges, and the spawn.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/screenlauncher/helper.h"
#include "internal/screenlauncher/privileges.h"
#include "internal/winsession/console.h"

namespace velmora::screenlauncher {

// Who a process runs as, with its privileges: the platform's token.
class Token {
 public:
  virtual ~Token() = default;
  virtual PrivilegeToken& Privileges() = 0;
  // The SID of the token's user.
  virtual Result<std::string> User() const = 0;
};

// What to start: the helper's path, its pipe and desktop, the account's SID.
struct SpawnRequest {
  std::string helper;
  std::string pipe;
  std::string desktop;
  std::string user;
  std::uint32_t session = 0;
  std::string display;        // the graphical display of the session, when it has one
  int raise_before_exec = 0;  // tests only: see ProcessSpec
};

// The platform's side of a start. Every call but Own may block (look-ups, the process list,
// making a process): Start makes them on the worker thread, one start at a time.
class System {
 public:
  virtual ~System() = default;
  // The token of the user signed in to the session, as the console tells it.
  virtual Result<std::unique_ptr<Token>> SessionUserToken(const winsession::ConsoleSource& console,
                                                          std::uint32_t session) = 0;
  // The SID of the account that shows the session's sign-in screen; an error when the session
  // shows none.
  virtual Result<std::string> SignInAccount(const winsession::ConsoleSource& console,
                                            std::uint32_t session) = 0;
  // The processes of the session that show its sign-in screen, in the process list's order.
  virtual Result<std::vector<std::uint32_t>> SignInProcesses(
      const winsession::ConsoleSource& console, std::uint32_t session) = 0;
  // The token of a process, for duplicating and querying.
  virtual Result<std::unique_ptr<Token>> OpenToken(std::uint32_t pid) = 0;
  // A primary copy of a token, its privileges its own.
  virtual Result<std::unique_ptr<Token>> Duplicate(Token& token) = 0;
  // Makes the process as the token's user in a job of its own, with one inherited handle, its
  // output. Nothing survives a failure, nor the Spawned when it is dropped.
  virtual Result<std::unique_ptr<Spawned>> Spawn(Token& token, const SpawnRequest& request) = 0;
  // The launcher's own token.
  virtual PrivilegeToken& Own() = 0;
  // Readies the home of the jobs, and ends those that an earlier launcher left, while the
  // launcher still holds what that takes: at service start, before it drops its privileges.
  virtual Result<void> PrepareJobs() { return {}; }
};

// This machine.
System& SystemPlatform();

struct StartOptions {
  std::string helper;  // full path of the screen helper program
  log::Logger log = log::Logger::Discard();
  std::chrono::milliseconds exec_wait = kExecWait;  // for the process to run the program
  const winsession::ConsoleSource* console = &winsession::SystemConsole();
  System* system = &SystemPlatform();
};

// Why a start failed: the word for the failed event, and the error.
struct StartFailure {
  std::string word;
  base::Error err;
};

using Started = std::expected<std::unique_ptr<Helper>, StartFailure>;

// Starts the helper for the pipe on the desktop. Starts are serialised (a start waits for the
// one before it without blocking the thread); the look-ups and the making of the process run on
// the worker thread, with the launcher's kept privileges on only there and only meanwhile.
base::Task<Started> Start(std::string pipe, std::string desktop, StartOptions options);

// Whether a token's account fits the desktop: a user for "default", the sign-in screen's own
// account for "winlogon" (LocalSystem where the system has one).
bool AccountOK(std::string_view desktop, std::string_view user, std::string_view sign_in);

// The first candidate whose opened token is the sign-in account's; the others' tokens are closed.
template <typename Candidate, typename TokenPtr>
Result<TokenPtr> FirstSystem(const std::vector<Candidate>& candidates,
                             const std::function<Result<TokenPtr>(const Candidate&)>& open,
                             const std::function<Result<std::string>(const TokenPtr&)>& user,
                             std::string_view account = "S-1-5-18") {
  for (const Candidate& candidate : candidates) {
    auto token = open(candidate);
    if (!token) continue;
    auto sid = user(*token);
    if (sid && *sid == account) return std::move(*token);
    // Dropping the token closes it.
  }
  return base::Fail(base::Error("no winlogon of LocalSystem in the console session"));
}

// The screen helper's arguments after its path.
std::vector<std::string> CommandLine(std::string_view pipe, std::string_view desktop);

}  // namespace velmora::screenlauncher
