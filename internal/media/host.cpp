#include "internal/media/host.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "internal/base/async.h"
#include "internal/base/encoding.h"
#include "internal/media/helper_pipe.h"
#include "internal/media/session.h"

namespace velmora::media {

namespace asio = boost::asio;
using asio::experimental::awaitable_operators::operator||;
using base::Context;
using base::Error;
using base::Fail;
using base::Task;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMaxDir = 60;

// "viewer_hello" refusals and the decision of a new carrier.
constexpr std::string_view kStale = "stale";
constexpr std::string_view kUserEnded = "user_ended";
constexpr std::string_view kNoHelper = "no_helper";
constexpr std::string_view kError = "error";

std::vector<std::string> splitCodecs(std::string_view list) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (;;) {
    const auto comma = list.find(',', from);
    out.emplace_back(list.substr(from, comma - from));
    if (comma == std::string_view::npos) break;
    from = comma + 1;
  }
  return out;
}

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void fill(Duration& field, Duration fallback) {
  if (field == Duration::zero()) field = fallback;
}

// A child of bound that also ends when the session does.
struct Either {
  Context ctx;
  Context::Registration reg;
};
Either either(const Context& bound, const Context& done) {
  Either e{bound.WithCancel(), {}};
  e.reg = done.OnDone([c = e.ctx] { c.Cancel(); });
  return e;
}

}  // namespace

const Timings& DefaultTimings() {
  static const Timings defaults{
      .ViewerHello = 10s,
      .HelperConnect = 10s,
      .HelperHello = 5s,
      .HelperInfo = 15s,
      .Permission = 120s,
      .StopWait = 2s,
      .Ping = 5s,
      .Stats = 5s,
      .KeyframeGap = 1s,
      .Write = 10s,
      .Handover = 5s,
      .DirectLoss = 1800s,
      .Confirm = 10s,
      .Fallback = 60s,
      .SwapKey = 10s,
      .Resume = 45s,
  };
  return defaults;
}

std::string newToken() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    std::fprintf(stderr, "media: no random bytes: %s\n",
                 ERR_error_string(ERR_get_error(), nullptr));
    std::abort();
  }
  return base::EncodeBase64URL(bytes);
}

base::Result<std::shared_ptr<Host>> NewHost(Options o) {
  if (!o.Launch) return Fail(Error("media: no launcher for the helper"));
  if (o.Dir.empty()) return Fail(Error("media: no directory for the helper endpoint"));
  if (o.Dir.size() > kMaxDir) {
    return Fail(Error("media: the directory of the helper endpoint is too long"));
  }
  if (o.Start == StartParams{}) o.Start = {1920, 1080, 15, 2000};
  const Timings& d = DefaultTimings();
  Timings& t = o.Timings;
  fill(t.ViewerHello, d.ViewerHello);
  fill(t.HelperConnect, d.HelperConnect);
  fill(t.HelperHello, d.HelperHello);
  fill(t.HelperInfo, d.HelperInfo);
  fill(t.Permission, d.Permission);
  fill(t.StopWait, d.StopWait);
  fill(t.Ping, d.Ping);
  fill(t.Stats, d.Stats);
  fill(t.KeyframeGap, d.KeyframeGap);
  fill(t.Write, d.Write);
  fill(t.Handover, d.Handover);
  fill(t.DirectLoss, d.DirectLoss);
  fill(t.Confirm, d.Confirm);
  fill(t.Fallback, d.Fallback);
  fill(t.SwapKey, d.SwapKey);
  fill(t.Resume, d.Resume);
  if (!o.HelperSID) return Fail(Error("media: no helper account"));
  if (!o.PeerSID) o.PeerSID = pipeClientSID;
  return std::make_shared<Host>(Host::Private{}, std::move(o));
}

Host::Host(Private, Options options)
    : s_(std::make_shared<Shared>(
          options, options.Log.value_or(log::Logger::Discard()),
          options.Clock ? options.Clock : std::make_shared<base::SystemClock>())) {}

std::shared_ptr<Reporter> Host::Shared::reporter() const {
  const std::lock_guard lock(mu);
  return rep.lock();
}

void Host::Bind(std::weak_ptr<Reporter> reporter) {
  const std::lock_guard lock(s_->mu);
  s_->rep = std::move(reporter);
}

std::string Host::Current() const {
  const std::lock_guard lock(s_->mu);
  return s_->curSID;
}

std::shared_ptr<session> Host::current() const {
  const std::lock_guard lock(s_->mu);
  return s_->cur.lock();
}

Task<Result> Host::Serve(Context ctx, std::string stream_id, std::shared_ptr<Carrier> carrier) {
  struct Closer {
    std::shared_ptr<Carrier> c;
    ~Closer() { (void)c->Close(); }
  } closer{carrier};
  const auto executor = co_await asio::this_coro::executor;
  const log::Logger& log = s_->log;

  // The first frame, read by a task of its own so that the wait can give up without it.
  auto first = std::make_shared<base::Queue<base::Result<Frame>>>(1);
  base::Spawn(executor, Context::Background(executor),
              [carrier, first](const Context&) -> Task<base::Result<void>> {
                auto frame = co_await carrier->Recv();
                first->TryPush(std::move(frame));
                co_return base::Result<void>{};
              });
  const Context hello = ctx.WithTimeout(s_->o.Timings.ViewerHello);
  auto got = co_await first->Pop(hello);
  if (!got) {
    (void)carrier->Close();
    co_return Result{};
  }
  if (!*got) {
    if (auto word = sp::WordOf(got->error())) {
      violation(log, *word, "viewer");
      co_return Result{.Reason = std::string(kError), .Violation = *word};
    }
    co_return Result{};
  }

  sp::Decoder dec(sp::Kind::kSession, sp::Sender::kViewer);
  auto decoded = dec.Push(std::move(**got));
  if (!decoded) {
    if (auto word = sp::WordOf(decoded.error())) {
      violation(log, *word, "viewer");
      (void)co_await sendState(*carrier, "ended", kError);
      co_return Result{.Reason = std::string(kError), .Violation = *word};
    }
    co_return Result{};
  }
  if (!*decoded || (*decoded)->Name != "viewer_hello") co_return Result{};
  const sp::Message& hi = **decoded;
  const std::vector<std::string> codecs = splitCodecs(hi.Text("codecs") ? *hi.Text("codecs") : "");
  const std::string token = hi.Text("session") ? *hi.Text("session") : std::string();

  // Admission, under one hold of the mutex so two carriers cannot both start a session.
  std::shared_ptr<session> s;
  bool fresh = false;
  std::string refused;
  {
    const std::lock_guard lock(s_->mu);
    s = s_->cur.lock();
    if (!s) {
      std::string chosen;
      for (const auto& c : codecs) {
        if (holds(s_->o.Codecs, c)) {
          chosen = c;
          break;
        }
      }
      if (!token.empty()) {
        refused = kStale;
      } else if (s_->paused) {
        refused = kUserEnded;
      } else if (chosen.empty()) {
        refused = kNoHelper;
      } else {
        s = std::make_shared<session>(s_, executor, newToken(), chosen);
        s_->cur = s;
        fresh = true;
      }
    } else if (token.empty()) {
      refused = kError;
    } else if (token != s->token) {
      refused = kStale;
    } else if (!holds(codecs, s->codec)) {
      refused = kError;
    }
  }
  if (!refused.empty()) {
    (void)co_await sendState(*carrier, "ended", refused);
    co_return Result{.Reason = refused, .Violation = {}};
  }
  if (fresh) {
    base::Spawn(executor, Context::Background(executor),
                [s](const Context&) -> Task<base::Result<void>> {
                  co_await s->loop();
                  co_return base::Result<void>{};
                });
  }

  auto a = std::make_shared<attachment>(stream_id, carrier, std::move(dec), false, ctx, executor);
  a->gotHello = true;
  event attach{.kind = evKind::kAttach, .att = a};
  const bool taken = co_await s->post(std::move(attach));
  if (!taken) co_return Result{};

  {
    auto any = ctx.Wait() || s->done.Wait() || a->done.Wait();
    auto waited = co_await std::move(any);
    if (waited.index() == 0 && !a->done.Done() && !s->done.Done()) {
      // The stream has ended: no send may hold the session on its carrier any more.
      a->cut.Cancel();
      if (ctx.Cause() && base::Is(*ctx.Cause(), ErrPathSilent)) {
        s->postControl(event{.kind = evKind::kLost, .att = a});
      } else {
        s->postControl(event{.kind = evKind::kEnd,
                             .att = a,
                             .streamID = stream_id,
                             .reason = std::string(kError)});
      }
      auto after = s->done.Wait() || a->done.Wait();
      (void)co_await std::move(after);
    }
  }
  co_return a->result();
}

// The end is the session's once its stream is the session's: the request then stands (no bound
// takes it back, and it cuts a send that a stalled viewer holds), and the session's own end
// reports the stream ended. So the answer is true also when the bound runs out first, and the
// tunnel never reports the stream a second time.
Task<bool> Host::End(Context bound, std::string stream_id, std::string reason) {
  std::shared_ptr<session> s;
  {
    const std::lock_guard lock(s_->mu);
    s = s_->cur.lock();
    if (!s || s_->curSID.empty() || s_->curSID != stream_id) co_return false;
  }
  if (reason == "lease") reason = "left";
  auto reply = std::make_shared<base::Queue<bool>>(1);
  s->postControl(event{.kind = evKind::kEnd,
                       .streamID = std::move(stream_id),
                       .reason = std::move(reason),
                       .reply = reply});
  const Either within = either(bound, s->done);
  (void)co_await reply->Pop(within.ctx);
  co_return true;
}

// The host's other calls never wait on the session: its control lane takes every event at once.
Task<void> Host::Pause(Context, bool paused) {
  std::shared_ptr<session> s;
  {
    const std::lock_guard lock(s_->mu);
    s_->paused = paused;
    s = s_->cur.lock();
  }
  if (s) s->postControl(event{.kind = evKind::kPause, .paused = paused});
  co_return;
}

Task<void> Host::ControlUp(Context) {
  if (const auto s = current()) s->postControl(event{.kind = evKind::kControl, .up = true});
  co_return;
}

Task<void> Host::ControlDown(Context) {
  if (const auto s = current()) s->postControl(event{.kind = evKind::kControl, .up = false});
  co_return;
}

Task<void> Host::Confirm(Context, std::string stream_id) {
  if (const auto s = current()) {
    s->postControl(event{.kind = evKind::kConfirm, .streamID = std::move(stream_id)});
  }
  co_return;
}

Task<void> Host::EndDirect(Context, std::string reason) {
  if (const auto s = current()) {
    s->postControl(event{.kind = evKind::kEndDirect, .reason = std::move(reason)});
  }
  co_return;
}

}  // namespace velmora::media
