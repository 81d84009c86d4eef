// Starting the screen helper through the launcher service, and watching it until the launcher
// says it is gone.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "internal/errreport/reporter.h"
#include "internal/launchproto/lines.h"
#include "internal/winscreen/hub.h"

namespace velmora::winscreen {

namespace {

constexpr std::chrono::seconds kStopWait{2};
constexpr std::chrono::seconds kGrace{2};

winpipe::Deadline after(std::chrono::nanoseconds wait) {
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait);
}

// The next line from the launcher; lines keeps what came after it.
base::Task<base::Result<std::string>> readLine(const base::Context& ctx, winpipe::Conn& conn,
                                               launchproto::Lines& lines) {
  for (;;) {
    std::optional<base::Result<std::string>> line = lines.Take();
    if (line) co_return std::move(*line);
    const std::span<char> space = lines.Space();
    const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(space.data()),
                                        space.size());
    const base::Result<std::size_t> got = co_await conn.Read(ctx, bytes);
    if (!got) {
      if (!base::Is(got.error(), winpipe::ErrEndOfInput)) co_return base::Fail(got.error());
      lines.End();
      continue;
    }
    lines.Commit(*got);
  }
}

base::Task<base::Result<void>> writeLine(const base::Context& ctx, winpipe::Conn& conn,
                                         const launchproto::Request& request) {
  const base::Result<std::string> line = launchproto::Encode(request);
  if (!line) co_return base::Fail(line.error());
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line->data()),
                                            line->size());
  const base::Result<std::size_t> wrote = co_await conn.Write(ctx, bytes);
  if (!wrote) co_return base::Fail(wrote.error());
  co_return base::Result<void>();
}

}  // namespace

bool LauncherPeer(const winpipe::Identity& identity) {
  return identity.User == launchproto::kLocalSystem &&
         identity.Has(launchproto::ServiceSID(launchproto::kLauncherService));
}

// One screen helper that the launcher started; the host's Process. The watcher task and the
// host share it; the connection is closed only by the watcher, after which `done_` ends.
class proc final : public media::Process,
                   public media::HelperPID,
                   public media::Swapper,
                   public std::enable_shared_from_this<proc> {
 public:
  proc(std::shared_ptr<Hub> hub, winpipe::Conn conn, const base::Executor& executor, uint32_t pid)
      : hub_(std::move(hub)),
        conn_(std::move(conn)),
        background_(base::Context::Background(executor)),
        done_(background_.WithCancel()),
        pid_(pid) {}

  base::Context Done() const override { return done_; }
  uint32_t PID() const override { return pid_; }
  bool Swap() const override {
    const std::lock_guard lock(mu_);
    return swap_;
  }

  // Asks the launcher once to stop the helper; the connection stays open for its "exited".
  void Kill() override {
    {
      const std::lock_guard lock(mu_);
      if (killed_) return;
      killed_ = true;
    }
    conn_.SetWriteDeadline(after(kStopWait));
    base::Spawn(
        background_.GetExecutor(), background_,
        [self = shared_from_this()](const base::Context& ctx) -> base::Task<base::Result<void>> {
          // A failed write is of no consequence: the launcher ends the helper when the
          // connection goes, and the watcher learns of it.
          const launchproto::Request stop{.op = "stop"};
          const base::Result<void> wrote = co_await writeLine(ctx, self->conn_, stop);
          (void)wrote;
          co_return base::Result<void>();
        });
  }

  // Reads the launcher's events until "exited" or the end of the connection.
  base::Task<base::Result<void>> Watch(launchproto::Lines lines) {
    for (;;) {
      const base::Result<std::string> line = co_await readLine(background_, conn_, lines);
      if (!line) break;
      const base::Result<launchproto::Event> event = launchproto::ParseEvent(*line);
      if (!event || event->ev != "exited") continue;
      exited(*event);
      break;
    }
    conn_.Close();
    done_.Cancel();
    co_return base::Result<void>();
  }

  // Once the session lets its helper go, the helper has 2 s to be gone before it is stopped.
  base::Task<base::Result<void>> Grace(base::Context session) {
    using boost::asio::experimental::awaitable_operators::operator||;
    const auto first = co_await (done_.Wait() || session.Wait());
    (void)first;
    if (done_.Done()) co_return base::Result<void>();
    const base::Result<void> slept = co_await base::Sleep(done_, kGrace);
    if (slept) Kill();
    co_return base::Result<void>();
  }

 private:
  void exited(const launchproto::Event& event) {
    bool killed = false;
    {
      const std::lock_guard lock(mu_);
      killed = killed_;
    }
    hub_->log_.Info("screen.helper.exited",
                    {{"word", event.word}, {"code", event.code}, {"desktop", event.desktop}});
    if (killed) return;
    if (event.word == "desktop") {
      hub_->askDesktop(event.desktop);
      const std::lock_guard lock(mu_);
      swap_ = true;
    } else if (event.word == "exit" && event.code != 0) {
      errreport::Capture("helper.exit",
                         base::Error("the helper exited with code " + std::to_string(event.code)),
                         {{"method", "own"}});
    }
  }

  const std::shared_ptr<Hub> hub_;
  winpipe::Conn conn_;
  const base::Context background_;
  const base::Context done_;
  const uint32_t pid_;

  mutable std::mutex mu_;
  bool killed_ = false;
  bool swap_ = false;
};

// The steps of one start, each failure with its word.
base::Task<base::Result<std::shared_ptr<proc>>> Hub::start(base::Context ctx, std::string pipe,
                                                           std::string& word) {
  if (!launchproto::ValidHelperPipe(pipe)) {
    word = "bad_request";
    co_return base::Fail(base::Error("not a helper pipe"));
  }

  const base::Context dial_ctx =
      ctx.WithTimeout(std::chrono::duration_cast<base::Context::Duration>(options_.StartWait));
  base::Result<winpipe::Conn> dialled = co_await winpipe::Dial(dial_ctx, options_.Pipe);
  dial_ctx.Cancel();
  if (!dialled) {
    word = "launcher";
    co_return base::Fail(dialled.error());
  }
  winpipe::Conn conn = std::move(*dialled);

  const base::Result<winpipe::Identity> server = winpipe::PeerIdentity(conn);
  if (!server || !options_.LauncherPeer(*server)) {
    conn.Close();
    word = "launcher_peer";
    co_return base::Fail(base::Error("the launcher's pipe is not served by the launcher service"));
  }

  conn.SetDeadline(after(options_.StartWait));
  std::string desktop;
  {
    const std::lock_guard lock(mu_);
    desktop = desktop_;
  }
  if (!launchproto::ValidDesktop(desktop)) {
    conn.Close();
    word = "bad_request";
    co_return base::Fail(base::Error("no desktop planned"));
  }

  const launchproto::Request request{.op = "start", .pipe = pipe, .desktop = desktop};
  const base::Result<void> wrote = co_await writeLine(ctx, conn, request);
  if (!wrote) {
    conn.Close();
    word = "launcher";
    co_return base::Fail(wrote.error());
  }

  launchproto::Lines lines;
  const base::Result<std::string> line = co_await readLine(ctx, conn, lines);
  if (!line) {
    conn.Close();
    word = "launcher";
    co_return base::Fail(line.error());
  }
  const base::Result<launchproto::Event> event = launchproto::ParseEvent(*line);
  if (!event) {
    conn.Close();
    word = "launcher";
    co_return base::Fail(event.error());
  }
  if (event->ev != "started") {
    conn.Close();
    word = event->word;
    co_return base::Fail(base::Error("the launcher answered " + event->ev));
  }

  conn.SetDeadline(winpipe::kNoDeadline);
  log_.Info("screen.helper.started",
            {{"pid", event->pid}, {"session", event->session}, {"desktop", event->desktop}});
  {
    const std::lock_guard lock(mu_);
    asked_.clear();
    last_pid_ = event->pid;
  }
  auto started =
      std::make_shared<proc>(shared_from_this(), std::move(conn), ctx.GetExecutor(), event->pid);
  const base::Context background = base::Context::Background(ctx.GetExecutor());
  base::Spawn(ctx.GetExecutor(), background,
              [started, lines](const base::Context&) { return started->Watch(lines); });
  base::Spawn(ctx.GetExecutor(), background,
              [started, ctx](const base::Context&) { return started->Grace(ctx); });
  co_return started;
}

media::Launcher Hub::Launcher() {
  return [self = shared_from_this()](
             base::Context ctx,
             std::string pipe) -> base::Task<base::Result<std::shared_ptr<media::Process>>> {
    std::string word;
    base::Result<std::shared_ptr<proc>> started =
        co_await self->start(std::move(ctx), std::move(pipe), word);
    if (started) co_return std::shared_ptr<media::Process>(std::move(*started));
    // Only the word leaves this place: the error itself may name local paths and accounts.
    self->MediaFailed(word);
    if (Reportable(word)) {
      errreport::Capture("media.start", base::Error("the helper could not be started: " + word),
                         {{"method", "own"}, {"word", word}});
    }
    self->log_.Warn("screen.helper.start_failed", {{"word", word}});
    co_return base::Fail(media::ErrNoScreenHelper);
  };
}

uint32_t Hub::LastPID() const {
  const std::lock_guard lock(mu_);
  return last_pid_;
}

void Hub::askDesktop(std::string desktop) {
  const std::lock_guard lock(mu_);
  asked_ = std::move(desktop);
}

}  // namespace velmora::winscreen
