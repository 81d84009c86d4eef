// The viewer side of a session: carriers joining and leaving, the viewer's messages, the greeting,
// and the helper's pictures passed on, skipped, or held back until a key picture.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "internal/media/session.h"

namespace velmora::media {

using boost::asio::experimental::awaitable_operators::operator||;
using base::Context;
using base::Error;
using base::Task;

namespace {

bool congested(const attachment& a) {
  const auto* test = dynamic_cast<const Congestion*>(a.c.get());
  return test != nullptr && test->Congested();
}

}  // namespace

bool session::inputAllowed(bool on) const { return !inputHold_ && on && state_ == "live"; }

void session::retire(const std::shared_ptr<attachment>& a, std::string reason,
                     std::string violationWord, int64_t bytes, bool handover) {
  a->retire(Result{.Reason = std::move(reason),
                   .Violation = std::move(violationWord),
                   .Bytes = bytes != 0 ? bytes : a->bytes,
                   .Handover = handover});
}

void session::detach(const std::shared_ptr<attachment>& a) { retire(a, "", "", a->bytes); }

void session::dropLog(std::string_view why, bool key) {
  if (!dropsLogged_.emplace(why).second) return;
  log_.Info("screen.picture.dropped",
            {{"why", why}, {"key", key}, {"state", state_}, {"swapping", swapping_}});
}

Task<bool> session::attach(std::shared_ptr<attachment> a) {
  if (hold_) {
    retire(hold_, "");
    hold_.reset();
    disarm("handover");
  }
  if (att_ && att_ != a && !att_->direct) {
    detach(att_);
    att_.reset();
  }
  co_await dropDirectAll();
  att_ = a;
  setSID(a->streamID);
  candsOut_ = 0;
  a->needKey = true;
  disarm("fallback");
  disarm("resume");
  startReader(a);
  if (!launched_) {
    launched_ = true;
    const auto started = co_await launch();
    if (started) {
      if (base::Is(*started, ErrNoScreenHelper)) {
        log_.Warn("screen.helper.missing");
        co_return co_await finish("no_helper");
      }
      log_.Warn("screen.helper.not_started");
      co_return co_await finish("error");
    }
  }
  co_return co_await greet();
}

void session::startReader(const std::shared_ptr<attachment>& a) {
  base::Spawn(executor, Context::Background(executor),
              [self = shared_from_this(), a](const Context&) -> Task<base::Result<void>> {
                for (;;) {
                  auto frame = co_await a->c->Recv();
                  const bool failed = !frame.has_value();
                  event e{.kind = evKind::kViewerFrame, .att = a};
                  if (failed) {
                    e.err = frame.error();
                  } else {
                    e.frame = std::move(*frame);
                  }
                  const bool posted = co_await self->post(std::move(e));
                  if (!posted || failed) break;
                }
                co_return base::Result<void>{};
              });
}

Task<bool> session::fromCarrier(event& e) {
  const auto& a = e.att;
  if (a != att_ && a != pending_) co_return false;
  if (e.err) {
    if (auto word = sp::WordOf(*e.err)) {
      violation(log_, *word, "viewer");
      co_return co_await finish("error", *word);
    }
    if (a->direct) {
      co_await dropDirect(a);
      co_return false;
    }
    if (a->ctx && a->ctx->Cause() && base::Is(*a->ctx->Cause(), ErrPathSilent)) {
      lost(a);
      co_return false;
    }
    co_return co_await finish("");
  }
  auto decoded = a->dec.Push(std::move(e.frame));
  if (!decoded) {
    if (auto word = sp::WordOf(decoded.error())) {
      violation(log_, *word, "viewer");
      co_return co_await finish("error", *word);
    }
    co_return co_await finish("error");
  }
  if (!*decoded) co_return false;
  if (a == pending_) co_return co_await directMsg(a, **decoded);
  co_return co_await viewerMsg(**decoded);
}

// By value: the caller may pass the current attachment itself, which this clears.
void session::lost(std::shared_ptr<attachment> a) {
  if (a == att_ && !a->direct) {
    att_.reset();
    retire(a, "");
    arm("resume", t_.Resume);
    return;
  }
  if (a == hold_) hold_.reset();
  retire(a, "");
}

Task<bool> session::viewerMsg(const sp::Message& m) {
  writeFailed_ = false;
  Err err;
  if (m.Name == "key") {
    if (!inputAllowed(o_.Input.Keys)) co_return false;
    const auto keysym = static_cast<uint32_t>(numOf(m, "keysym"));
    if (m.Bool("down").value_or(false)) {
      if (!held_.contains(keysym) && held_.size() >= kMaxHeldKeys) co_return false;
      held_.insert(keysym);
    } else {
      held_.erase(keysym);
    }
    err = co_await toHelper("key", m.Fields);
  } else if (m.Name == "pointer") {
    if (!inputAllowed(o_.Input.Pointer)) co_return false;
    x_ = numOf(m, "x");
    y_ = numOf(m, "y");
    btn_ = numOf(m, "buttons");
    err = co_await toHelper("pointer", m.Fields);
  } else if (m.Name == "clipboard") {
    if (!inputAllowed(o_.Input.Clipboard)) co_return false;
    err = co_await toHelper("clipboard", m.Fields);
  } else if (m.Name == "ping") {
    const std::string* id = m.Text("id");
    const sp::FieldMap pong{{"id", id != nullptr ? *id : std::string()}};
    err = co_await toCarrier(att_, "pong", pong);
  } else if (m.Name == "want") {
    if (m.Bool("keyframe").value_or(false)) err = co_await keyframe();
  } else if (m.Name == "path") {
    const std::string* op = m.Text("op");
    if (op != nullptr && *op == "direct_ready") co_return co_await directReady();
  } else if (m.Name == "signal") {
    const std::string* kindField = m.Text("kind");
    const std::string* dataField = m.Text("data");
    const std::string kind = kindField != nullptr ? *kindField : std::string();
    const std::string data = dataField != nullptr ? *dataField : std::string();
    const bool ended = co_await signal(kind, data);
    co_return ended;
  }
  if (!err) co_return false;
  co_return co_await failed(*err);
}

Task<bool> session::greet() {
  for (const auto& a : {att_, pending_}) {
    if (!a || !a->gotHello || a->helloSent) continue;
    const bool ended = co_await sendHelloOn(a);
    if (ended) co_return true;
  }
  co_return false;
}

Task<bool> session::sendHelloOn(const std::shared_ptr<attachment>& a) {
  if (!info_) co_return false;
  const sp::FieldMap hello{{"protocol", int64_t{1}}, {"codec", info_->codec},
                           {"width", info_->width},  {"height", info_->height},
                           {"dpr", info_->dpr},      {"pointer", o_.Input.Pointer},
                           {"keys", o_.Input.Keys},  {"clipboard", o_.Input.Clipboard},
                           {"session", token}};
  // A held relay ends the greeting quietly; any other failure ends the session with no reason.
  const auto step = [this](const Err& err) -> std::optional<bool> {
    if (!err) return std::nullopt;
    if (noFailure(*err)) return false;
    return true;
  };
  auto sent = co_await toCarrier(a, "hello", hello);
  if (auto stop = step(sent)) {
    if (*stop) co_return co_await finish("");
    co_return false;
  }
  a->helloSent = true;
  if (!state_.empty()) {
    const sp::FieldMap state{{"state", state_}};
    sent = co_await toCarrier(a, "state", state);
    if (auto stop = step(sent)) {
      if (*stop) co_return co_await finish("");
      co_return false;
    }
  }
  if (!a->direct && onDirect_) {
    const sp::FieldMap useRelay{{"op", std::string("use_relay")}};
    sent = co_await toCarrier(a, "path", useRelay);
    if (auto stop = step(sent)) {
      if (*stop) co_return co_await finish("");
      co_return false;
    }
    const auto reported = co_await reportPath("relay");
    if (!reported) log_.Info("screen.path.not_reported", {{"op", "relay"}});
    offDirect();
  }
  writeFailed_ = false;
  const auto asked = co_await keyframe();
  if (!asked) co_return false;
  if (writeFailed_) co_return co_await pipeLost();
  co_return co_await finish("error");
}

Task<session::Err> session::keyframe() {
  if (!conn_ || state_ != "live") co_return std::nullopt;
  const auto at = now();
  if (lastKey_ && at - *lastKey_ < t_.KeyframeGap) co_return std::nullopt;
  lastKey_ = at;
  co_return co_await toHelper("keyframe");
}

Task<session::Err> session::picture(const sp::Message& m) {
  const bool key = m.Bool("key").value_or(false);
  if (state_ != "live" || !info_) {
    dropLog("not_live", key);
    co_return std::nullopt;
  }
  if (!att_ || !att_->helloSent) {
    dropLog("no_hello", key);
  } else if (att_->needKey && !key) {
    dropLog("need_key", false);
  }
  if (att_ && att_->helloSent) {
    const auto current = att_;
    auto sent = co_await sendPicture(current, m, key);
    if (sent) co_return sent;
    if (key && !current->needKey) {
      inputHold_ = false;
      if (swapKeyDue_) {
        swapKeyDue_ = false;
        disarm("swapkey");
      }
    }
  }
  if (pending_ && pending_->helloSent && key) {
    const auto candidate = pending_;
    auto sent = co_await sendPicture(candidate, m, true);
    if (sent) co_return sent;
    if (pending_ == candidate && !candidate->needKey) {
      const bool ended = co_await promote();
      (void)ended;
    }
  }
  co_return std::nullopt;
}

Task<session::Err> session::sendPicture(std::shared_ptr<attachment> a, const sp::Message& m,
                                        bool key) {
  if (a->needKey && !key) {
    ++dropped_;
    if (a->direct && !congested(*a)) co_return co_await keyframe();
    co_return std::nullopt;
  }
  if (a->direct && congested(*a)) {
    a->needKey = true;
    ++dropped_;
    co_return std::nullopt;
  }
  const auto data = m.Data();
  const auto ts = static_cast<uint64_t>(numOf(m, "timestamp_us"));
  auto frames = sp::EncodeMedia(a->direct ? sp::Kind::kDirect : sp::Kind::kSession,
                                sp::Sender::kDevice, "video", ts, key, data);
  if (!frames) {
    ++dropped_;
    co_return std::nullopt;
  }
  auto sent = co_await send(a, std::move(*frames));
  if (sent) {
    if (!a->direct) co_return sent;
    co_await dropDirect(a);
    co_return std::nullopt;
  }
  a->needKey = false;
  const auto n = static_cast<int64_t>(data.size());
  a->bytes += n;
  bytes_[a->direct ? 1 : 0] += n;
  ++frames_;
  co_return std::nullopt;
}

Task<session::Err> session::toCarrier(const std::shared_ptr<attachment>& a, std::string_view name,
                                      const sp::FieldMap& fields) {
  if (!a) co_return Error("no carrier");
  auto frame = sp::Encode(a->direct ? sp::Kind::kDirect : sp::Kind::kSession, sp::Sender::kDevice,
                          name, fields);
  if (!frame) co_return frame.error();
  std::vector<Frame> one;
  one.push_back(std::move(*frame));
  co_return co_await send(a, std::move(one));
}

session::Err session::cutShort(const std::shared_ptr<attachment>& a) {
  if (a->ctx && a->ctx->Cause() && base::Is(*a->ctx->Cause(), ErrPathSilent)) {
    lost(a);
    return ErrRelayHeld;
  }
  return ErrSendCut;
}

// A relay's send runs on a task of its own that the session waits for, so that an end of its
// stream can cut a send that a viewer who stopped reading holds: the session then goes on to the
// end and leaves that send to the tunnel, which closes the stream. The data channel's send never
// waits (a congested channel skips pictures instead).
Task<session::Err> session::send(std::shared_ptr<attachment> a, std::vector<Frame> frames) {
  if (a->abandoned || a->cut.Done()) co_return cutShort(a);
  if (a->direct) {
    for (const Frame& frame : frames) {
      auto sent = co_await a->c->Send(frame);
      if (!sent) co_return sent.error();
    }
    co_return std::nullopt;
  }
  struct flight {
    std::vector<Frame> frames;
    std::optional<Error> err;
    Context done;
  };
  const auto f = std::make_shared<flight>(
      flight{std::move(frames), std::nullopt, Context::Background(executor).WithCancel()});
  base::Spawn(executor, Context::Background(executor),
              [f, c = a->c](const Context&) -> Task<base::Result<void>> {
                for (const Frame& frame : f->frames) {
                  auto sent = co_await c->Send(frame);
                  if (!sent) {
                    f->err = sent.error();
                    break;
                  }
                }
                f->done.Cancel();
                co_return base::Result<void>{};
              });
  {
    const std::lock_guard lock(laneMu_);
    sending_ = a;
    // An end of this stream that came before the send began.
    for (const event& waiting : lane_) {
      if (waiting.kind == evKind::kEnd && !waiting.att && waiting.streamID == a->streamID) {
        cutSoon();
      }
    }
  }
  {
    auto either = f->done.Wait() || a->cut.Wait();
    (void)co_await std::move(either);
  }
  {
    const std::lock_guard lock(laneMu_);
    sending_.reset();
    cutting_.reset();
  }
  if (!f->done.Done()) {
    a->abandoned = true;
    co_return cutShort(a);
  }
  if (!f->err) co_return std::nullopt;
  if (a->ctx && a->ctx->Cause() && base::Is(*a->ctx->Cause(), ErrPathSilent)) {
    lost(a);
    co_return ErrRelayHeld;
  }
  co_return *f->err;
}

}  // namespace velmora::media
