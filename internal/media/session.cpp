// The session core: its task and queue, the timers, pausing, and the one way a session ends.
#include "internal/media/session.h"

#include <charconv>
#include <utility>

namespace velmora::media {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::Task;

namespace {

std::string base36(int64_t n) {
  std::string out;
  auto v = static_cast<uint64_t>(n);
  do {
    const auto digit = static_cast<char>(v % 36);
    out.insert(out.begin(),
               digit < 10 ? static_cast<char>('0' + digit) : static_cast<char>('a' + digit - 10));
    v /= 36;
  } while (v != 0);
  return out;
}

std::string placeOf(const std::source_location& at) {
  std::string_view file = at.file_name();
  if (const auto slash = file.rfind('/'); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  return std::string(file) + ":" + std::to_string(at.line());
}

}  // namespace

int64_t numOf(const sp::Message& m, std::string_view field) {
  const auto it = m.Fields.find(field);
  if (it == m.Fields.end()) return 0;
  if (const auto* n = std::get_if<int64_t>(&it->second)) return *n;
  if (const auto* text = std::get_if<std::string>(&it->second)) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), n);
    if (ec == std::errc() && end == text->data() + text->size()) return n;
  }
  return 0;
}

Task<base::Result<void>> sendState(Carrier& carrier, std::string_view state,
                                   std::string_view reason) {
  sp::FieldMap fields{{"state", std::string(state)}};
  if (!reason.empty()) fields.emplace("reason", std::string(reason));
  auto frame = sp::Encode(sp::Kind::kSession, sp::Sender::kDevice, "state", fields);
  if (!frame) co_return base::Fail(frame.error());
  co_return co_await carrier.Send(*frame);
}

bool noFailure(const Error& err) { return base::Is(err, ErrRelayHeld) || base::Is(err, ErrSendCut); }

void violation(const log::Logger& log, std::string_view word, std::string_view role) {
  log.Warn("screen.violation", {{"word", word}, {"role", role}});
}

// ---- attachment

attachment::attachment(std::string stream, std::shared_ptr<Carrier> carrier, sp::Decoder decoder,
                       bool isDirect, std::optional<Context> carrierCtx, const base::Executor& ex)
    : streamID(std::move(stream)),
      c(std::move(carrier)),
      dec(std::move(decoder)),
      done(Context::Background(ex).WithCancel()),
      cut(Context::Background(ex).WithCancel()),
      direct(isDirect),
      ctx(std::move(carrierCtx)) {}

Result attachment::result() const {
  const std::lock_guard lock(mu_);
  return result_;
}

void attachment::retire(Result r) {
  {
    const std::lock_guard lock(mu_);
    if (done.Done()) return;
    result_ = std::move(r);
  }
  done.Cancel();
}

// ---- session

session::session(std::shared_ptr<Host::Shared> host, base::Executor ex, std::string sessionToken,
                 std::string sessionCodec)
    : token(std::move(sessionToken)),
      codec(std::move(sessionCodec)),
      done(Context::Background(ex).WithCancel()),
      executor(ex),
      h_(std::move(host)),
      o_(h_->o),
      t_(h_->o.Timings),
      log_(h_->log),
      ctx_(Context::Background(ex).WithCancel()) {}

session::~session() {
  ctx_.Cancel();
  done.Cancel();
}

Task<bool> session::post(event e) {
  const auto pushed = co_await ev_.Push(done, std::move(e));
  co_return pushed.has_value();
}

void session::postLater(event e) {
  base::Spawn(executor, Context::Background(executor),
              [self = shared_from_this(),
               e = std::move(e)](const Context&) mutable -> Task<base::Result<void>> {
                (void)co_await self->post(std::move(e));
                co_return base::Result<void>{};
              });
}

void session::postControl(event e) {
  const std::lock_guard lock(laneMu_);
  if (done.Done()) return;
  // Only the last pause flag counts.
  if (e.kind == evKind::kPause) {
    for (event& waiting : lane_) {
      if (waiting.kind == evKind::kPause) {
        waiting.paused = e.paused;
        return;
      }
    }
  }
  // An end cuts the send that holds the session on that stream's carrier.
  if (e.kind == evKind::kEnd && !e.att && sending_ && sending_->streamID == e.streamID) cutSoon();
  lane_.push_back(std::move(e));
  if (wake_) wake_->Cancel();
}

void session::cutSoon() {
  if (cutting_) return;
  cutting_ = h_->clock->AfterFunc(executor, kCutGrace, [cut = sending_->cut] { cut.Cancel(); });
}

std::optional<event> session::takeControl() {
  const std::lock_guard lock(laneMu_);
  if (lane_.empty()) return std::nullopt;
  event e = std::move(lane_.front());
  lane_.pop_front();
  return e;
}

std::optional<Context> session::wakeForControl() {
  const std::lock_guard lock(laneMu_);
  if (!lane_.empty()) return std::nullopt;
  if (!wake_ || wake_->Done()) wake_ = done.WithCancel();
  return *wake_;
}

Task<void> session::loop() {
  const auto self = shared_from_this();
  arm("ping", t_.Ping);
  arm("stats", t_.Stats);
  while (!finished_) {
    // Control first, whatever waits in the queue.
    if (auto control = takeControl()) {
      if (co_await handle(*control)) break;
      continue;
    }
    const std::optional<Context> wake = wakeForControl();
    if (!wake) continue;
    auto e = co_await ev_.Pop(*wake);
    if (!e) {
      if (done.Done()) break;
      continue;
    }
    if (co_await handle(*e)) break;
  }
}

Task<bool> session::handle(event& e) {
  switch (e.kind) {
    case evKind::kAttach:
      co_return co_await attach(e.att);
    case evKind::kViewerFrame:
      co_return co_await fromCarrier(e);
    case evKind::kHelperConn:
      if (!e.listener || e.listener != listener_) {
        if (e.conn) e.conn->Close();
        co_return false;
      }
      co_return co_await helperConn(e);
    case evKind::kHelperMsg:
      if (!e.conn || e.conn != conn_) co_return false;
      co_return co_await fromHelper(e);
    case evKind::kPipeLost:
      if (!e.conn || e.conn != conn_) co_return false;
      co_return co_await pipeLost();
    case evKind::kProcExit:
      co_return co_await procExit(e.proc);
    case evKind::kEnd: {
      if (e.att) {
        // A stream ended under its Serve: the current relay's end ends the session; a held
        // relay's only lets it go.
        if (e.att == att_) co_return co_await finish(e.reason);
        if (e.att == hold_) {
          hold_.reset();
          disarm("handover");
        }
        retire(e.att, "");
        co_return false;
      }
      const bool mine = !sid_.empty() && sid_ == e.streamID;
      if (e.reply) e.reply->TryPush(mine);
      if (!mine) co_return false;
      co_return co_await finish(e.reason);
    }
    case evKind::kLost:
      lost(e.att);
      co_return false;
    case evKind::kPause:
      co_return co_await pause(e.paused);
    case evKind::kTimer: {
      const auto gen = gens_.find(e.timer);
      if (gen == gens_.end() || gen->second != e.gen) co_return false;
      co_return co_await timerFired(e.timer);
    }
    case evKind::kCandidate:
    case evKind::kDirectOpen:
    case evKind::kDirectGone:
    case evKind::kControl:
    case evKind::kConfirm:
    case evKind::kEndDirect:
      co_return co_await directEvent(e);
  }
  co_return false;
}

// ---- Timers

base::Clock::TimePoint session::now() const { return h_->clock->Steady(); }

void session::arm(const std::string& name, Duration d) {
  const int64_t gen = ++gens_[name];
  std::weak_ptr<session> weak = weak_from_this();
  timers_[name] = h_->clock->AfterFunc(executor, d, [weak, name, gen] {
    if (auto s = weak.lock()) {
      s->postLater(event{.kind = evKind::kTimer, .timer = name, .gen = gen});
    }
  });
}

void session::disarm(const std::string& name) {
  ++gens_[name];
  timers_.erase(name);
}

Task<bool> session::timerFired(const std::string& name) {
  if (name == "ping" || name == "stats") {
    arm(name, name == "ping" ? t_.Ping : t_.Stats);
    if (!att_ || !att_->helloSent) co_return false;
    sp::FieldMap fields;
    if (name == "ping") {
      ++pingN_;
      fields.emplace("id", base36(pingN_));
    } else {
      fields = {{"frames", frames_},
                {"dropped", dropped_},
                {"bytes_relay", bytes_[0]},
                {"bytes_direct", bytes_[1]}};
    }
    const auto sent = co_await toCarrier(att_, name, fields);
    if (sent && !noFailure(*sent)) co_return co_await finish("error");
    co_return false;
  }
  if (name == "resume") co_return co_await finish("");
  if (name == "hello" || name == "info" || name == "exit" || name == "fallback") {
    co_return co_await finish("error");
  }
  if (name == "permission") co_return co_await finish("denied");
  if (name == "swap") {
    if (!swapWait_) co_return false;
    swapWait_ = false;
    co_return co_await swap();
  }
  if (name == "swapkey") {
    if (!swapKeyDue_) co_return false;
    if (paused_ || !att_ || !att_->helloSent) {
      arm("swapkey", t_.SwapKey);
      co_return false;
    }
    log_.Warn("screen.helper.swap_no_key");
    if (o_.Failed) o_.Failed("swap_key");
    co_return co_await finish("error");
  }
  if (name == "handover") {
    log_.Info("screen.handover.no_ack");
    co_return false;
  }
  if (name == "loss") {
    lossOn_ = false;
    co_return co_await endDirect("time_limit");
  }
  if (name == "reconnect") co_return co_await finish("stale");
  co_return false;
}

// ---- Core

Task<session::Err> session::setState(const std::string& value) {
  if (state_ == value) co_return std::nullopt;
  state_ = value;
  if (!att_ || !att_->helloSent) co_return std::nullopt;
  const sp::FieldMap fields{{"state", value}};
  co_return co_await toCarrier(att_, "state", fields);
}

void session::setSID(const std::string& stream) {
  sid_ = stream;
  const std::lock_guard lock(h_->mu);
  if (h_->cur.lock().get() == this) h_->curSID = stream;
}

Task<bool> session::failed(const Error& err, std::source_location at) {
  if (noFailure(err)) co_return false;
  if (writeFailed_) co_return co_await pipeLost();
  co_return co_await finish("error", {}, at);
}

Task<bool> session::pause(bool value) {
  if (value == paused_) co_return false;
  paused_ = value;
  Err err;
  if (value) {
    if (pending_) co_await dropDirect(pending_);
    if (onDirect_) {
      if (att_ && att_->direct) {
        const bool ended = co_await endDirect("user_ended");
        if (ended) co_return true;
      } else if (!att_) {
        co_return co_await finish("user_ended");
      }
    }
    if (!info_) co_return co_await finish("user_ended");
    co_await releaseInput();
    const auto shown = co_await setState("paused");
    if (shown && !noFailure(*shown)) co_return co_await finish("error");
    if (conn_) {
      writeFailed_ = false;
      err = co_await toHelper("pause");
    }
  } else if (conn_ && info_) {
    writeFailed_ = false;
    err = co_await toHelper("resume");
  }
  if (!err) co_return false;
  co_return co_await failed(*err);
}

Task<void> session::releaseInput() {
  if (conn_ && !stopping_) {
    const std::set<uint32_t> keys = held_;
    for (const uint32_t keysym : keys) {
      const sp::FieldMap up{{"keysym", static_cast<int64_t>(keysym)}, {"down", false}};
      (void)co_await toHelper("key", up);
    }
    if (btn_ != 0) {
      const sp::FieldMap none{{"x", x_}, {"y", y_}, {"buttons", int64_t{0}}, {"wheel", int64_t{0}}};
      (void)co_await toHelper("pointer", none);
    }
  }
  held_.clear();
  btn_ = 0;
}

Task<bool> session::finish(std::string reason, std::string violationWord, std::source_location at) {
  if (finished_) co_return true;
  finished_ = true;
  const auto self = shared_from_this();
  log_.Info("screen.session.ended", {{"reason", reason},
                                     {"stream_id", sid_},
                                     {"direct", att_ != nullptr && att_->direct},
                                     {"at", placeOf(at)},
                                     {"helper_write", helperWriteErr_},
                                     {"swapping", swapping_},
                                     {"input_hold", inputHold_}});
  co_await releaseInput();
  if (att_ && !reason.empty()) {
    const sp::FieldMap ended{{"state", std::string("ended")}, {"reason", reason}};
    (void)co_await toCarrier(att_, "state", ended);
  }
  co_await closePeer();
  if (pending_) {
    (void)pending_->c->Close();
    pending_.reset();
  }
  co_await stopHelper();
  {
    const std::lock_guard lock(h_->mu);
    if (h_->cur.lock().get() == this) {
      h_->cur.reset();
      h_->curSID.clear();
    }
  }
  const auto current = att_;
  if (current) {
    retire(current, reason, violationWord);
    if (current->direct) (void)current->c->Close();
  }
  if (hold_) {
    retire(hold_, "");
    hold_.reset();
  }
  if ((!current || current->direct) && !sid_.empty()) co_await reportEnded();
  timers_.clear();
  done.Cancel();
  ev_.Close();
  co_return true;
}

// ---- Reports

// The reporter is held for the call's length only; none bound fails the report.
Task<base::Result<void>> session::reportPath(std::string op) {
  const std::shared_ptr<Reporter> rep = h_->reporter();
  if (!rep) co_return base::Fail(Error("no reporter"));
  std::string stream = sid_;
  std::string tok = token;
  co_return co_await rep->Path(std::move(stream), std::move(op), std::move(tok));
}

Task<base::Result<void>> session::reportLive() {
  const std::shared_ptr<Reporter> rep = h_->reporter();
  if (!rep) co_return base::Fail(Error("no reporter"));
  std::string stream = sid_;
  std::string tok = token;
  co_return co_await rep->Live(std::move(stream), std::move(tok));
}

Task<void> session::reportEnded() {
  const std::shared_ptr<Reporter> rep = h_->reporter();
  if (!rep) co_return;
  std::string stream = sid_;
  co_await rep->Ended(std::move(stream));
}

}  // namespace velmora::media
