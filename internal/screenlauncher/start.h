// Starting the screen helper in the console session: the checks in their order, each with its
// failure word, the token of the desktop's account stripped of its privileges, and the spawn.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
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

// What to start: the helper's path, its pipe and desktop, the account's SID, and where its
// output lines go.
struct SpawnRequest {
  std::string helper;
  std::string pipe;
  std::string desktop;
  std::string user;
  std::uint32_t session = 0;
  std::string display;  // the graphical display of the session, when it has one
  log::Logger log = log::Logger::Discard();
};

// The platform's side of a start.
class System {
 public:
  virtual ~System() = default;
  // The token of the user signed in to the session, as the console tells it.
  virtual Result<std::unique_ptr<Token>> SessionUserToken(const winsession::ConsoleSource& console,
                                                          std::uint32_t session) = 0;
  // The processes of the session that show its sign-in screen, in the process list's order.
  virtual Result<std::vector<std::uint32_t>> SignInProcesses(std::uint32_t session) = 0;
  // The token of a process, for duplicating and querying.
  virtual Result<std::unique_ptr<Token>> OpenToken(std::uint32_t pid) = 0;
  // A primary copy of a token, its privileges its own.
  virtual Result<std::unique_ptr<Token>> Duplicate(Token& token) = 0;
  // Makes the process as the token's user in a job of its own, with one inherited handle, its
  // output, whose lines go to the log. Nothing survives a failure.
  virtual Result<std::unique_ptr<Helper>> Spawn(const base::Executor& executor, Token& token,
                                                const SpawnRequest& request) = 0;
  // The launcher's own token.
  virtual PrivilegeToken& Own() = 0;
};

// This machine.
System& SystemPlatform();

struct StartOptions {
  std::string helper;  // full path of the screen helper program
  log::Logger log = log::Logger::Discard();
  const winsession::ConsoleSource* console = &winsession::SystemConsole();
  System* system = &SystemPlatform();
};

// Why a start failed: the word for the failed event, and the error.
struct StartFailure {
  std::string word;
  base::Error err;
};

// Starts the helper for the pipe on the desktop. Starts are serialised, and the launcher's kept
// privileges are on only while one runs.
std::expected<std::unique_ptr<Helper>, StartFailure> Start(const base::Executor& executor,
                                                           std::string_view pipe,
                                                           std::string_view desktop,
                                                           const StartOptions& options);

// The lock that serialises starts and every switch of the launcher's privileges.
std::mutex& StartLock();

// Whether a token's account fits the desktop: a user for "default", LocalSystem for "winlogon".
bool AccountOK(std::string_view desktop, std::string_view user);

// The first candidate whose opened token is LocalSystem's; the others' tokens are closed.
template <typename Candidate, typename TokenPtr>
Result<TokenPtr> FirstSystem(const std::vector<Candidate>& candidates,
                             const std::function<Result<TokenPtr>(const Candidate&)>& open,
                             const std::function<Result<std::string>(const TokenPtr&)>& user) {
  for (const Candidate& candidate : candidates) {
    auto token = open(candidate);
    if (!token) continue;
    auto sid = user(*token);
    if (sid && *sid == "S-1-5-18") return std::move(*token);
    // Dropping the token closes it.
  }
  return base::Fail(base::Error("no winlogon of LocalSystem in the console session"));
}

// The screen helper's arguments after its path.
std::vector<std::string> CommandLine(std::string_view pipe, std::string_view desktop);

}  // namespace velmora::screenlauncher
