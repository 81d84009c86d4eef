#include "internal/screenlauncher/start.h"

#include <filesystem>
#include <utility>
#include <variant>

#include "internal/base/async.h"
#include "internal/launchproto/protocol.h"
#include "internal/screenlauncher/worker.h"

namespace velmora::screenlauncher {
namespace {

std::unexpected<StartFailure> Failed(std::string word, base::Error err) {
  return std::unexpected(StartFailure{std::move(word), std::move(err)});
}

Result<std::unique_ptr<Token>> WinlogonToken(System& system,
                                             const winsession::ConsoleSource& console,
                                             std::uint32_t session, const std::string& account) {
  auto candidates = system.SignInProcesses(console, session);
  if (!candidates) return base::Fail("process list: {}", candidates.error());
  using TokenPtr = std::unique_ptr<Token>;
  return FirstSystem<std::uint32_t, TokenPtr>(
      *candidates, [&](const std::uint32_t& pid) { return system.OpenToken(pid); },
      [](const TokenPtr& token) { return token->User(); }, account);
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

// One start at a time: the turn is the one slot of the queue.
base::Queue<std::monostate>& StartTurn() {
  static base::Queue<std::monostate> turn(1);
  return turn;
}

class TurnHeld {
 public:
  TurnHeld() = default;
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;
  ~TurnHeld() { StartTurn().TryPop(); }
};

struct MakeRequest {
  System* system;
  const winsession::ConsoleSource* console;
  std::uint32_t session;
  std::string pipe;
  std::string desktop;
  std::string helper;
};

using Made = std::expected<std::unique_ptr<Spawned>, StartFailure>;

// The privileged part of a start, on the worker thread: the privileges are switched on there
// only, and the process made there has that thread for its parent.
Made MakeProcess(const MakeRequest& r) {
  System& system = *r.system;
  if (auto on = Enable(system.Own(), true); !on) {
    (void)Enable(system.Own(), false);
    return Failed("spawn", base::Errorf("enable the privileges: {}", on.error()));
  }
  const EnabledPrivileges enabled(system.Own());

  std::string sign_in;
  Result<std::unique_ptr<Token>> token = base::Fail(base::Error("no token"));
  if (r.desktop == "default") {
    token = system.SessionUserToken(*r.console, r.session);
    if (!token) return Failed("no_user", base::Errorf("WTSQueryUserToken: {}", token.error()));
  } else {
    auto account = system.SignInAccount(*r.console, r.session);
    if (!account) return Failed("no_token", account.error());
    sign_in = *account;
    token = WinlogonToken(system, *r.console, r.session, sign_in);
    if (!token) return Failed("no_token", token.error());
  }
  auto copy = StripCopy(system, **token);
  token->reset();
  if (!copy) return Failed("no_token", copy.error());

  auto user = (*copy)->User();
  if (!user || !AccountOK(r.desktop, *user, sign_in)) {
    return Failed("no_token", base::Error("the token is not of the account of this desktop"));
  }
  auto spawned = system.Spawn(**copy, SpawnRequest{.helper = r.helper,
                                                   .pipe = r.pipe,
                                                   .desktop = r.desktop,
                                                   .user = *user,
                                                   .session = r.session,
                                                   .display = r.console->Display(r.session)});
  if (!spawned) return Failed("spawn", spawned.error());
  return std::move(*spawned);
}

}  // namespace

bool AccountOK(std::string_view desktop, std::string_view user, std::string_view sign_in) {
  if (desktop == "default") return !user.empty() && user != launchproto::kLocalSystem;
  if (desktop == "winlogon") return !sign_in.empty() && user == sign_in;
  return false;
}

std::vector<std::string> CommandLine(std::string_view pipe, std::string_view desktop) {
  return {"--connect", std::string(pipe), "--desktop", std::string(desktop)};
}

base::Task<Started> Start(std::string pipe, std::string desktop, StartOptions options) {
  if (!launchproto::ValidHelperPipe(pipe) || !launchproto::ValidDesktop(desktop)) {
    co_return Failed("bad_request", base::Error("not a helper pipe or desktop"));
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(options.helper, ec)) {
    co_return Failed("no_helper", base::Error("the helper is not installed"));
  }
  const std::uint32_t session = options.console->Console();
  if (session == winsession::kNoSession) {
    co_return Failed("no_session", base::Error("no console session"));
  }

  const base::Executor executor = co_await boost::asio::this_coro::executor;
  const base::Context forever = base::Context::Background(executor);
  auto pushing = StartTurn().Push(forever, std::monostate());
  const base::Result<void> turn = co_await std::move(pushing);
  if (!turn) co_return Failed("spawn", turn.error());
  const TurnHeld held;
  const MakeRequest request{.system = options.system,
                            .console = options.console,
                            .session = session,
                            .pipe = pipe,
                            .desktop = desktop,
                            .helper = options.helper};
  std::function<Made()> make = [request] { return MakeProcess(request); };
  auto making = OnWorker<Made>(std::move(make));
  Made made = co_await std::move(making);
  if (!made) co_return std::unexpected(std::move(made.error()));
  auto running = (*made)->Running(options.exec_wait, options.log);
  auto helper = co_await std::move(running);
  if (!helper) co_return Failed("spawn", helper.error());
  (*helper)->Place(session, desktop);
  co_return std::move(*helper);
}

}  // namespace velmora::screenlauncher
