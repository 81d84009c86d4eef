// join's run: the local checks, the claim, the question, the signed confirmation, the wait for
// the panel's approval, the save and the service's restart.
#include "cmd/velmora-connect/join.h"
#include "cmd/velmora-connect/reach.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <istream>
#include <optional>
#include <ostream>
#include <thread>
#include <utility>

#include "internal/base/async.h"
#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/secret.h"
#include "internal/enrol/client.h"
#include "internal/enrol/errors.h"
#include "internal/enrol/protocol.h"
#include "internal/enrol/text.h"
#include "internal/sign/input.h"
#include "internal/sign/key.h"
#include "internal/store/address.h"
#include "internal/store/commands.h"
#include "internal/store/config.h"
#include "internal/store/config_lock.h"
#include "internal/store/key.h"
#include "internal/store/link_change.h"
#include "internal/store/secrets.h"
#include "internal/store/summary.h"
#include "internal/term/line.h"

namespace velmora::connect {
namespace {

using base::Context;
using base::Error;
using base::Result;
using base::Task;
using namespace std::chrono_literals;

constexpr auto kPollEvery = 3s;
constexpr auto kExpiryGrace = 30s;
constexpr auto kConfirmRetry = 1s;
constexpr int kConfirmAttempts = 3;
constexpr auto kCancelBound = 10s;
constexpr auto kRateLimitCap = 60s;
// How long a started service has to report that it runs, and how often it is asked.
constexpr auto kServiceRunWait = 5s;
constexpr auto kServiceRunPoll = 250ms;

constexpr std::string_view kStartHint =
    "sc.exe start velmora-connect (in a terminal opened as administrator)";

std::string Trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return std::string(text.substr(first, last - first + 1));
}

std::string Lower(std::string text) {
  std::ranges::transform(text, text.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class Join {
 public:
  Join(app a, Context ctx)
      : a_(std::move(a)),
        ctx_(std::move(ctx)),
        out_(*a_.out),
        err_(*a_.errOut),
        clock_(a_.clock ? a_.clock : std::make_shared<base::SystemClock>()) {}

  Task<int> run(Args args);

 private:
  void fail(std::string_view message) { err_ << "error: " << message << "\n" << std::flush; }
  void say(std::string_view line) { out_ << line << "\n" << std::flush; }

  bool stdinIsTerminal() const { return a_.stdinIsTerminal && a_.stdinIsTerminal(); }
  bool hasControllingTerminal() const {
    return !a_.hasControllingTerminal || a_.hasControllingTerminal();
  }

  Task<int> linkWithKey(const JoinArgs& parsed, bool terminal);
  Task<int> question(const JoinArgs& parsed, bool terminal);
  Task<int> confirmAndWait();
  Task<int> cancel(std::string_view message, int code);
  int enrolError(const Error& err);
  Task<int> waitForApproval();
  Task<int> finishLinked(const std::string& device_id);
  Task<int> seeServiceRun();

  app a_;
  Context ctx_;
  std::ostream& out_;
  std::ostream& err_;
  std::shared_ptr<base::Clock> clock_;

  std::string server_;
  std::string host_;
  base::Secret seed_;  // wiped when join returns, whichever way
  std::optional<enrol::Client> client_;
  bool keyArmed_ = false;  // the confirmation is signed: the key is this request's
  enrol::ClaimResult enrolment_;
  base::Clock::TimePoint claimed_at_;
};

Task<int> Join::run(Args args) {
  term::LineReader reader(*a_.in);
  auto parsed = parseJoinArgs(args);
  if (!parsed && base::Is(parsed.error(), ErrCodeMissing) && stdinIsTerminal() && a_.isRoot) {
    out_ << "Get a code in the panel (Add my computer). It looks like 7KQ-M2X-9VD.\n"
         << "Code: " << std::flush;
    auto reading = reader.line(ctx_);
    auto typed = co_await std::move(reading);
    if (ctx_.Done()) {
      say("");
      say("Stopped. Nothing was linked.");
      co_return kJoinStopped;
    }
    const std::string code = typed ? Trim(*typed) : std::string();
    if (code.empty()) {
      say("");
    } else {
      args.insert(args.begin(), code);
      parsed = parseJoinArgs(args);
    }
  }
  if (!parsed) {
    err_ << "error: " << parsed.error().Message() << "\n" << joinUsage(a_.def) << std::flush;
    co_return 2;
  }
  if (!a_.isRoot) {
    fail(fmt::format(
        "linking this computer needs administrator rights (it writes the key in {}). Use the "
        "Start menu entry \"velmora: link this computer\", or open a terminal as administrator "
        "and run: velmora-connect join XXX-XXX-XXX",
        a_.layout.Dir));
    co_return 1;
  }
  if (parsed->codeFileGiven) {
    auto code = readCodeFile(parsed->codeFile);
    if (!code) {
      fail(fmt::format("{}. Nothing was sent.", code.error().Message()));
      co_return 2;
    }
    parsed->code = *code;
  }
  const auto code = enrol::NormalizeCode(parsed->code);
  if (!code) {
    fail(
        "this is not a code. A code has 9 letters and digits and looks like 7KQ-M2X-9VD. Copy it "
        "from the panel (Add my computer).");
    co_return 2;
  }
  parsed->code = *code;

  auto inspect = [layout = a_.layout, def = a_.def] { return store::Inspect(layout, def); };
  auto inspecting = offThread<store::State>(std::move(inspect));
  const store::State state = co_await std::move(inspecting);
  if (state.NotSetUp) {
    fail(fmt::format("the connector is not installed yet. Run: {}, then run join again.",
                     store::Cmd("install")));
    co_return 1;
  }
  if (!state.Problem.empty()) {
    fail(state.Problem);
    co_return 1;
  }
  if (state.Linked) {
    fail(fmt::format(
        "this computer is already linked to {} (device {}). To link it to another server, run: "
        "{}. To link it again to the same server, remove it in the panel first and uninstall and "
        "install the connector.",
        state.Server, state.DeviceID, store::Cmd("server set <https://other.server>")));
    co_return 1;
  }
  if (!parsed->server.empty()) {
    auto normal = store::NormalizeServer(parsed->server);
    if (!normal) {
      fail(normal.error().Message());
      co_return 2;
    }
    server_ = *normal;
  } else {
    server_ = state.Server;
  }
  if (server_.empty()) {
    fail(fmt::format("this build has no default server. Give one: {}",
                     store::Cmd("join XXX-XXX-XXX --server https://your.server")));
    co_return 2;
  }
  host_ = serverHost(server_);

  const bool terminal = stdinIsTerminal();
  if (parsed->expectedHostGiven) {
    const std::string expected = Trim(parsed->expectedHost);
    if (!json::EqualFold(expected, host_)) {
      fail(fmt::format("the server is {}, not {} as --expect-host says. Nothing was sent.",
                       enrol::Printable(host_), enrol::Printable(expected)));
      co_return 2;
    }
  }
  if (parsed->yes && !terminal && hasControllingTerminal()) {
    fail(
        "--yes is refused while this command has a terminal: the person here answers. Run join "
        "without --yes and answer the question. Nothing was sent.");
    co_return 2;
  }
  if (parsed->yes && !terminal && !parsed->expectedHostGiven) {
    fail(fmt::format(
        "--yes needs --expect-host with the server's host (here: --expect-host {}). Nothing was "
        "sent.",
        host_));
    co_return 2;
  }

  auto setServer = [layout = a_.layout, server = server_, stop = a_.stopService, def = a_.def] {
    return store::SetServer(layout, server, stop, def);
  };
  auto setting = offThread<Result<store::ServerChange>>(std::move(setServer));
  auto change = co_await std::move(setting);
  if (!change) {
    fail(change.error().Message());
    co_return 1;
  }
  if (change->changed) {
    say(fmt::format("Server set to {}.", change->server));
    if (change->had_key)
      say("The key made for the old server was deleted; it is not sent to the new one.");
  }
  if (a_.makeScreenPassword) {
    auto making = offThread<Result<void>>(a_.makeScreenPassword);
    auto made = co_await std::move(making);
    if (!made) {
      fail(fmt::format("the screen password could not be made: {}", made.error().Message()));
      co_return 1;
    }
  }
  auto linking = linkWithKey(*parsed, terminal);
  co_return co_await std::move(linking);
}

Task<int> Join::linkWithKey(const JoinArgs& parsed, bool terminal) {
  auto seed = store::LoadKey(a_.layout);
  if (!seed && base::Is(seed.error(), store::ErrNoKey)) {
    if (auto made = store::CreateKey(a_.layout);
        !made && !base::Is(made.error(), store::ErrHasKey)) {
      fail(made.error().Message());
      co_return 1;
    }
    seed = store::LoadKey(a_.layout);
  }
  if (!seed) {
    fail(seed.error().Message());
    co_return 1;
  }
  seed_ = std::move(*seed);
  auto public_key = sign::PublicKeyFromSeed(seed_.Bytes());
  if (!public_key) {
    fail(public_key.error().Message());
    co_return 1;
  }
  auto fingerprint = sign::Fingerprint(*public_key);
  if (!fingerprint) {
    fail(fingerprint.error().Message());
    co_return 1;
  }
  auto proxy = store::LoadProxy(a_.layout);
  if (!proxy) {
    fail(proxy.error().Message());
    co_return 1;
  }
  auto client = enrol::NewClient(server_, a_.version, "windows/amd64", a_.tls, a_.requestTimeout,
                                 *proxy, a_.lookupHost);
  if (!client) {
    fail(client.error().Message());
    co_return 1;
  }
  client_.emplace(std::move(*client));

  say(fmt::format("Contacting {} ...", host_));
  auto asking = client_->InfoDate(ctx_);
  const enrol::InfoDateResult info = co_await std::move(asking);
  if (!info.Check) co_return enrolError(info.Check.error());

  enrol::ClaimRequest request{
      .Code = parsed.code,
      .PublicKey = base::EncodeBase64URL(*public_key),
      .Hostname = enrol::CleanLocal(a_.hostname ? a_.hostname() : std::string(), "computer"),
      .OS = enrol::CleanLocal(a_.osName ? a_.osName() : std::string(), "windows"),
      .Version = a_.version,
  };
  auto claiming = client_->Claim(ctx_, *fingerprint, std::move(request));
  auto claimed = co_await std::move(claiming);
  if (!claimed) co_return enrolError(claimed.error());
  claimed_at_ = clock_->Steady();
  enrolment_ = std::move(*claimed);

  say("");
  say(fmt::format("Server:       {}", host_));
  say(fmt::format("Account:      {}", enrol::Printable(enrolment_.Account)));
  say(fmt::format("Workspace:    {}", enrol::Printable(enrolment_.Workspace)));
  say(fmt::format(
      "This computer's fingerprint: {} (the panel shows the same; check that they match)",
      enrolment_.Fingerprint));
  say("");
  say(fmt::format("Whoever can sign in to that account on {} will see and control this computer's",
                  host_));
  say("screen while the connector runs. Say yes only if this is your own account.");
  if (parsed.yes && terminal) say("--yes is ignored at a terminal: the person here answers.");

  auto asking_person = question(parsed, terminal);
  const int asked = co_await std::move(asking_person);
  if (asked != 0) co_return asked;

  // From the confirmation on, the key belongs to this request: unless the computer ends up
  // linked, it goes, so no usable key stays for a request that was confirmed but not completed.
  auto confirming = confirmAndWait();
  const int code = co_await std::move(confirming);
  if (keyArmed_ && code != 0 && code != kJoinServiceNotStarted) {
    if (auto deleted = store::DeleteKey(a_.layout); deleted) {
      say("The key of this request was deleted; the next join makes a new one.");
    } else {
      fail(fmt::format("the key of this request could not be deleted: {}",
                       deleted.error().Message()));
    }
  }
  client_->CloseIdle();
  co_return code;
}

Task<int> Join::question(const JoinArgs& parsed, bool terminal) {
  out_ << "This computer will be controllable from that account. Continue? [y/N] " << std::flush;
  std::string answer;
  if (parsed.yes && !terminal) {
    say("y (--yes was given)");
    answer = "y";
  } else if (terminal) {
    // Nothing typed before the question may answer it.
    if (a_.flushInput) (void)a_.flushInput();
    const term::LineReader fresh(*a_.in);
    auto reading = fresh.line(ctx_);
    auto read = co_await std::move(reading);
    if (ctx_.Done()) {
      say("");
      auto withdrawing = cancel("Stopped.", kJoinStopped);
      co_return co_await std::move(withdrawing);
    }
    if (!read && !base::Is(read.error(), term::ErrEndOfInput)) {
      say("");
      auto withdrawing = cancel("No answer could be read.", kJoinNotConfirmed);
      co_return co_await std::move(withdrawing);
    }
    if (read) answer = *read;
  } else {
    say("");
    auto withdrawing = cancel(
        "Not linked: there is no terminal to ask on. Run join in a terminal (or, in automation "
        "that has checked the server and the account, add --expect-host HOST --yes).",
        kJoinNotConfirmed);
    co_return co_await std::move(withdrawing);
  }
  const std::string said = Lower(Trim(answer));
  if (said != "y" && said != "yes") {
    auto withdrawing = cancel("Not linked: you said no.", kJoinNotConfirmed);
    co_return co_await std::move(withdrawing);
  }
  co_return 0;
}

Task<int> Join::confirmAndWait() {
  auto input = sign::Input(sign::kPurposeConfirm, enrolment_.EnrolmentID, enrolment_.Nonce);
  Result<std::string> signature =
      input ? sign::Sign(seed_.Bytes(), *input) : Result<std::string>(base::Fail(input.error()));
  if (!signature) {
    fail(signature.error().Message());
    auto withdrawing = cancel("", 1);
    co_return co_await std::move(withdrawing);
  }
  keyArmed_ = true;
  Result<void> confirmed;
  for (int attempt = 1;; ++attempt) {
    auto confirming = client_->answerCall(ctx_, std::string(enrol::kConfirmPath),
                                          std::string(enrol::kStateConfirmed),
                                          enrolment_.EnrolmentID, *signature);
    confirmed = co_await std::move(confirming);
    if (confirmed || attempt >= kConfirmAttempts || ctx_.Done() ||
        !base::As<enrol::TransientError>(confirmed.error())) {
      break;
    }
    const base::Clock::Duration pause = kConfirmRetry;
    auto sleeping = base::Sleep(ctx_, pause, *clock_);
    if (!co_await std::move(sleeping)) break;
  }
  if (!confirmed) {
    if (ctx_.Done()) {
      auto withdrawing = cancel("Stopped.", kJoinStopped);
      co_return co_await std::move(withdrawing);
    }
    const int code = enrolError(confirmed.error());
    if (base::As<enrol::TransientError>(confirmed.error())) {
      auto withdrawing = cancel("", code);
      co_return co_await std::move(withdrawing);
    }
    co_return code;
  }
  auto waiting = waitForApproval();
  co_return co_await std::move(waiting);
}

Task<int> Join::cancel(std::string_view message, int code) {
  if (!message.empty()) say(message);
  // Its own bound, not the command's context, so the withdrawal also goes out after a stop.
  const auto executor = co_await boost::asio::this_coro::executor;
  const Context bounded = Context::Background(executor).WithCancel();
  const base::Clock::Timer bound = clock_->AfterFunc(
      executor, kCancelBound, [bounded] { bounded.Cancel(base::ErrDeadlineExceeded); });
  Result<void> withdrawn = base::Fail(Error("not sent"));
  auto input = sign::Input(sign::kPurposeCancel, enrolment_.EnrolmentID, enrolment_.Nonce);
  Result<std::string> signature =
      input ? sign::Sign(seed_.Bytes(), *input) : Result<std::string>(base::Fail(input.error()));
  if (!signature) {
    withdrawn = base::Fail(signature.error());
  } else {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      auto withdrawing = client_->answerCall(bounded, std::string(enrol::kCancelPath),
                                             std::string(enrol::kStateCancelled),
                                             enrolment_.EnrolmentID, *signature);
      withdrawn = co_await std::move(withdrawing);
      if (withdrawn || !base::As<enrol::TransientError>(withdrawn.error()) || bounded.Done()) {
        break;
      }
    }
  }
  if (withdrawn) {
    say("The request was withdrawn; nothing was linked.");
  } else {
    fail(fmt::format(
        "the request could not be withdrawn on the server ({}). It ends by itself when the code "
        "expires; if it appears in the panel, refuse it.",
        withdrawn.error().Message()));
  }
  co_return code;
}

int Join::enrolError(const Error& err) {
  if (ctx_.Done()) {
    say("");
    say("Stopped. Nothing was linked.");
    return kJoinStopped;
  }
  if (base::Is(err, enrol::ErrInvalidCode)) {
    fail(
        "This code does not work. If a request to add a computer appears in your panel that you "
        "did not make, refuse it.");
    return 1;
  }
  if (base::Is(err, enrol::ErrMalformedCode)) {
    fail("the server says this is not a code. Copy it again from the panel.");
    return 2;
  }
  if (base::Is(err, enrol::ErrUpdateNeeded)) {
    fail(fmt::format(
        "update needed: {} and this connector (version {}, protocol {}) do not work together. "
        "Install the newest connector from the panel.",
        host_, a_.version, enrol::kLinkProtocol));
    return kJoinUpdateNeeded;
  }
  if (const auto* limited = base::As<enrol::RateLimitedError>(err)) {
    fail(fmt::format("too many attempts from this address. Wait {} seconds and try again.",
                     limited->RetryIn));
    return 1;
  }
  if (const auto* state = base::As<enrol::StateError>(err); state && state->State == "expired") {
    fail("the request expired. Nothing was linked. Start again with a new code from the panel.");
    return kJoinExpired;
  }
  fail(err.Message());
  return 1;
}

Task<int> Join::waitForApproval() {
  say(fmt::format("Waiting for approval in the panel on {}. Open it and approve this computer",
                  host_));
  say(fmt::format("(fingerprint {}). Press Ctrl-C to stop.", enrolment_.Fingerprint));
  const auto grace = a_.expiryGrace > base::Clock::Duration::zero()
                         ? a_.expiryGrace
                         : base::Clock::Duration(kExpiryGrace);
  const auto interval = a_.pollEvery > base::Clock::Duration::zero()
                            ? a_.pollEvery
                            : base::Clock::Duration(kPollEvery);
  const auto deadline = claimed_at_ + std::chrono::seconds(enrolment_.ExpiresIn) + grace;
  base::Clock::Duration wait = interval;
  bool shown = false;
  for (;;) {
    auto sleeping = base::Sleep(ctx_, wait, *clock_);
    if (!co_await std::move(sleeping)) {
      say("");
      say("Stopped. This computer is not linked. If a request for it appears in the panel, "
          "refuse it.");
      co_return kJoinStopped;
    }
    if (clock_->Steady() > deadline) {
      fail(
          "no approval came before the code expired. Nothing was linked. Start again with a new "
          "code from the panel.");
      co_return kJoinExpired;
    }
    auto polling = client_->Poll(ctx_, enrolment_.EnrolmentID);
    auto polled = co_await std::move(polling);
    if (ctx_.Done()) {
      wait = interval;
      continue;
    }
    if (!polled) {
      const Error& err = polled.error();
      if (const auto* limited = base::As<enrol::RateLimitedError>(err)) {
        wait =
            std::min<base::Clock::Duration>(std::chrono::seconds(limited->RetryIn), kRateLimitCap);
        continue;
      }
      if (const auto* transient = base::As<enrol::TransientError>(err)) {
        if (!shown) {
          say(fmt::format("Cannot reach {} right now ({}); still trying.", host_,
                          transient->Err.Message()));
        }
        shown = true;
        wait = interval;
        continue;
      }
      if (base::Is(err, enrol::ErrUnknownEnrolment)) {
        fail(
            "the server no longer knows this request; it has expired. Nothing was linked. Start "
            "again with a new code.");
        co_return kJoinExpired;
      }
      co_return enrolError(err);
    }
    const std::string& now = polled->State;
    if (now == enrol::kStateApproved) {
      auto finishing = finishLinked(polled->DeviceID);
      co_return co_await std::move(finishing);
    }
    if (now == enrol::kStateConfirmed) {
      wait = interval;
      shown = false;
      continue;
    }
    if (now == enrol::kStateExpired) {
      fail(
          "the request expired before it was approved. Nothing was linked. Start again with a new "
          "code from the panel.");
      co_return kJoinExpired;
    }
    if (now == enrol::kStateRefused) {
      fail("the computer was refused in the panel. Nothing was linked.");
      co_return kJoinRefused;
    }
    fail(enrol::ProtocolError::New("the enrolment went back to an earlier or another state")
             .Message());
    say("Nothing was linked. If a request for this computer appears in the panel, refuse it.");
    co_return 1;
  }
}

Task<int> Join::finishLinked(const std::string& device_id) {
  // Under the config.json lock, so a pause or a change of server meanwhile is neither lost nor
  // overwritten with a stale server.
  auto save = [layout = a_.layout, server = server_, device_id]() -> Result<void> {
    auto lock = store::ConfigLock::Take(layout);
    if (!lock) return base::Fail(lock.error());
    auto loaded = store::LoadConfig(layout);
    if (!loaded) return base::Fail(loaded.error());
    if (!*loaded || (*loaded)->Server != server) {
      return base::Fail(Error("the server setting changed while joining"));
    }
    store::Config config = std::move(**loaded);
    config.DeviceID = device_id;
    return store::SaveConfig(layout, config);
  };
  auto saving = offThread<Result<void>>(std::move(save));
  auto saved = co_await std::move(saving);
  if (!saved) {
    fail(fmt::format(
        "the panel approved this computer, but the link could not be saved here: {}. Remove the "
        "computer in the panel and run join again with a new code.",
        saved.error().Message()));
    co_return 1;
  }
  say(fmt::format("Linked. This computer is device {} on {}, account {}.", device_id, host_,
                  enrol::Printable(enrolment_.Account)));
  if (a_.startService) {
    auto starting = offThread<Result<void>>(a_.startService);
    auto started = co_await std::move(starting);
    if (!started) {
      fail(fmt::format(
          "the link is saved, but the service did not start ({}). Once that is fixed, start it "
          "with: {}",
          started.error().Message(), kStartHint));
      co_return kJoinServiceNotStarted;
    }
  }
  auto seeing = seeServiceRun();
  co_return co_await std::move(seeing);
}

// A start request that was accepted is not yet a running service: one that dies at its start
// must not be reported as started.
Task<int> Join::seeServiceRun() {
  std::string state;
  if (a_.serviceState) {
    const auto executor = co_await boost::asio::this_coro::executor;
    const Context never = Context::Background(executor);
    const auto until = clock_->Steady() + kServiceRunWait;
    for (;;) {
      auto asking = offThread<std::string>(a_.serviceState);
      state = co_await std::move(asking);
      if (state.empty() || state == "running" || clock_->Steady() >= until) break;
      const base::Clock::Duration pause = kServiceRunPoll;
      auto sleeping = base::Sleep(never, pause, *clock_);
      (void)co_await std::move(sleeping);
    }
  }
  if (state.empty() || state == "running") {
    say("The connector service is started and will start at boot.");
    co_return 0;
  }
  if (state == "stopped") {
    fail(fmt::format(
        "the link is saved, but the service did not start (it stopped right after its start; "
        "see {}). Once that is fixed, start it with: {}",
        a_.layout.Path("logs/service.log"), kStartHint));
    co_return kJoinServiceNotStarted;
  }
  say(
      fmt::format("The connector service was started but is not running yet ({}). Check it with: "
                  "velmora-connect status",
                  state));
  co_return 0;
}

}  // namespace

Task<int> join(Args args, app a, Context ctx) {
  Join run(std::move(a), std::move(ctx));
  auto running = run.run(std::move(args));
  co_return co_await std::move(running);
}

}  // namespace velmora::connect
