#include "internal/screenlauncher/server.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "internal/base/async.h"
#include "internal/launchproto/lines.h"
#include "internal/launchproto/protocol.h"
#include "internal/screenlauncher/worker.h"

namespace velmora::screenlauncher {
namespace {

using base::Context;
using base::Task;
using launchproto::Event;

winpipe::Deadline In(std::chrono::steady_clock::duration after) {
  return std::chrono::steady_clock::now() + after;
}

// One connection and what its watchers share with it; they may outlive serveConn's frame.
struct Connection {
  explicit Connection(winpipe::Conn c) : conn(std::move(c)) {}
  winpipe::Conn conn;
  launchproto::Lines lines;
};

// The next line of the connection, or why there is none.
Task<base::Result<std::string>> NextLine(const Context& ctx, Connection& connection) {
  for (;;) {
    if (auto line = connection.lines.Take()) co_return std::move(*line);
    const std::span<char> space = connection.lines.Space();
    auto got = co_await connection.conn.Read(
        ctx, std::span(reinterpret_cast<std::uint8_t*>(space.data()), space.size()));
    if (!got) {
      if (base::Is(got.error(), winpipe::ErrEndOfInput)) {
        connection.lines.End();
        continue;
      }
      co_return base::Fail(got.error());
    }
    connection.lines.Commit(*got);
  }
}

// Writes one event within kEventWrite; a failure changes nothing that follows.
Task<void> Send(const base::Executor& executor, Connection& connection, const Event& event) {
  auto line = launchproto::Encode(event);
  if (!line) co_return;
  connection.conn.SetWriteDeadline(In(kEventWrite));
  // Its own context: the exited event still goes out while the service stops.
  const Context ctx = Context::Background(executor);
  (void)co_await connection.conn.Write(
      ctx, std::span(reinterpret_cast<const std::uint8_t*>(line->data()), line->size()));
}

bool IsStop(const base::Result<std::string>& line) {
  if (!line) return true;
  auto request = launchproto::ParseRequest(*line);
  return request && request->op == "stop";
}

Task<void> ServeConn(Context ctx, const Options& options, std::shared_ptr<Connection> connection) {
  const base::Executor executor = ctx.GetExecutor();
  winpipe::Conn& conn = connection->conn;
  // The account's groups are looked up by name: off the io thread.
  std::function<base::Result<winpipe::Identity>()> peer = [connection] {
    return winpipe::PeerIdentity(connection->conn);
  };
  auto asking = OnWorker<base::Result<winpipe::Identity>>(std::move(peer));
  auto identity = co_await std::move(asking);
  if (!identity || !options.peer_ok(*identity)) {
    options.log.Warn("screen.launcher.refused_peer");
    conn.Close();
    co_return;
  }

  conn.SetReadDeadline(In(kRequestWait));
  auto line = co_await NextLine(ctx, *connection);
  if (!line) {
    conn.Close();
    co_return;
  }
  auto request = launchproto::ParseRequest(*line);
  if (!request || request->op != "start") {
    options.log.Warn("screen.launcher.bad_request");
    const Event failed{.ev = "failed", .word = "bad_request"};
    co_await Send(executor, *connection, failed);
    conn.Close();
    co_return;
  }

  conn.SetReadDeadline(winpipe::kNoDeadline);
  StartOptions start{.helper = options.helper,
                     .log = options.log,
                     .console = options.console,
                     .system = options.system};
  auto starting = Start(request->pipe, request->desktop, std::move(start));
  auto started = co_await std::move(starting);
  if (!started) {
    options.log.Warn("screen.launcher.start_failed",
                     {{"word", started.error().word}, {"err", started.error().err}});
    const Event failed{.ev = "failed", .word = started.error().word};
    co_await Send(executor, *connection, failed);
    conn.Close();
    co_return;
  }
  std::shared_ptr<Helper> helper(std::move(*started));
  options.log.Info(
      "screen.launcher.started",
      {{"pid", helper->Pid()}, {"session", helper->Session()}, {"desktop", helper->Desktop()}});
  const Event announced{.ev = "started",
                        .pid = helper->Pid(),
                        .session = helper->Session(),
                        .desktop = helper->Desktop()};
  co_await Send(executor, *connection, announced);

  // Both watchers put in at most one reason each, so neither ever waits for room.
  auto reasons = std::make_shared<base::Queue<std::string>>(4);
  const Context watching = ctx.WithCancel();
  const Context own = Context::Background(executor).WithCancel();
  base::Spawn(
      executor, own,
      [connection, reasons, log = options.log](const Context& c) -> Task<base::Result<void>> {
        auto next = co_await NextLine(c, *connection);
        if (next && !IsStop(next)) log.Warn("screen.launcher.bad_request");
        reasons->TryPush("stopped");
        co_return base::Result<void>();
      });
  base::Spawn(executor, own, [helper, reasons](const Context& c) -> Task<base::Result<void>> {
    auto exited = co_await base::Until(c, helper->Exited());
    if (exited) reasons->TryPush("exit");
    co_return base::Result<void>();
  });

  std::string reason;
  while (reason.empty()) {
    const Context tick = watching.WithTimeout(options.session_poll);
    auto popped = co_await reasons->Pop(tick);
    if (popped) {
      reason = std::move(*popped);
    } else if (watching.Done()) {
      reason = "stopped";
    } else if (options.console->Console() != helper->Session()) {
      reason = "session";
    }
  }

  co_await helper->Kill();
  Event exited{.ev = "exited", .word = reason};
  if (auto code = helper->ExitCode()) {
    exited.code = *code;
    if (reason == "exit") {
      if (auto desktop = DesktopOfExit(*code)) {
        exited.word = "desktop";
        exited.desktop = *desktop;
      }
    }
  }
  options.log.Info("screen.launcher.exited",
                   {{"word", exited.word}, {"code", exited.code}, {"desktop", exited.desktop}});
  co_await Send(executor, *connection, exited);
  own.Cancel();
  co_await helper->Close();
  conn.Close();
}

Task<base::Result<winpipe::Listener>> ListenWithRetry(const Context& ctx, const Options& options) {
  auto wait = options.listen_retry;
  bool failed = false;
  for (;;) {
    auto listener = winpipe::Listen(options.pipe, options.sddl);
    if (listener) {
      if (failed) options.log.Info("screen.launcher.listening");
      co_return std::move(*listener);
    }
    options.log.Warn("screen.launcher.listen_failed",
                     {{"err", listener.error()}, {"retry_in", wait}});
    if (!failed) options.report(base::Error("the launcher's pipe could not be made"));
    failed = true;
    auto slept = co_await base::Sleep(ctx, wait);
    if (!slept) co_return base::Fail(slept.error());
    wait = std::min<std::chrono::milliseconds>(2 * wait, kLongestListenRetry);
  }
}

Options WithDefaults(Options options) {
  if (options.pipe.empty()) options.pipe = std::string(launchproto::kLauncherPipe);
  if (options.sddl.empty()) options.sddl = PipeSDDL();
  if (!options.peer_ok) options.peer_ok = ConnectorPeer;
  if (options.session_poll <= std::chrono::milliseconds(0)) {
    options.session_poll = std::chrono::seconds(1);
  }
  if (options.listen_retry <= std::chrono::milliseconds(0)) {
    options.listen_retry = std::chrono::seconds(1);
  }
  if (!options.report) options.report = [](const base::Error&) {};
  if (options.console == nullptr) options.console = &winsession::SystemConsole();
  if (options.system == nullptr) options.system = &SystemPlatform();
  return options;
}

}  // namespace

std::string PipeSDDL() {
  return "D:P(A;;GA;;;SY)(A;;0x12019b;;;" +
         launchproto::ServiceSID(launchproto::kConnectorService) + ")";
}

bool ConnectorPeer(const winpipe::Identity& identity) {
  return identity.User == launchproto::kLocalSystem &&
         identity.Has(launchproto::ServiceSID(launchproto::kConnectorService));
}

std::optional<std::string> DesktopOfExit(std::uint32_t code) {
  if (code == 20) return "default";
  if (code == 21) return "winlogon";
  return std::nullopt;
}

Task<base::Result<void>> Serve(Context ctx, Options given) {
  const Options options = WithDefaults(std::move(given));
  auto listener = co_await ListenWithRetry(ctx, options);
  if (!listener) co_return base::Result<void>();
  const auto closer = ctx.OnDone([&listener] { listener->Close(); });

  const base::Executor executor = ctx.GetExecutor();
  base::WaitGroup connections;
  int busy = 0;
  for (;;) {
    auto conn = co_await listener->Accept(ctx);
    if (!conn) {
      if (ctx.Done()) break;
      options.log.Warn("screen.launcher.accept_failed", {{"err", conn.error()}});
      (void)co_await base::Sleep(ctx, std::chrono::milliseconds(100));
      continue;
    }
    if (busy >= kConnectionSlots) {
      options.log.Warn("screen.launcher.busy");
      conn->Close();
      continue;
    }
    ++busy;
    connections.Add();
    auto connection = std::make_shared<Connection>(std::move(*conn));
    base::Spawn(
        executor, ctx,
        [&options, connection](const Context& c) -> Task<base::Result<void>> {
          co_await ServeConn(c, options, connection);
          co_return base::Result<void>();
        },
        [&busy, &connections](base::Result<void>) {
          --busy;
          connections.Done();
        });
  }
  co_await connections.Wait();
  co_return base::Result<void>();
}

}  // namespace velmora::screenlauncher
