// The session's side of the direct path: signalling through the relay, the data channel's
// attachment, the move of the pictures and the fall-back, and the control connection's events.
#include <boost/asio/post.hpp>

#include "internal/media/session.h"

namespace velmora::media {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::Task;

namespace {

// On the session's executor: the event goes to the session while the session and the peer's
// record live; a carrier that nobody takes is closed.
void deliver(const std::weak_ptr<session>& weak, const std::weak_ptr<peerRec>& which, event e) {
  const std::shared_ptr<session> s = weak.lock();
  e.ps = which.lock();
  if (!s || !e.ps || s->done.Done()) {
    if (e.carrier) (void)e.carrier->Close();
    return;
  }
  base::Spawn(s->executor, Context::Background(s->executor),
              [s, e = std::move(e)](const Context&) mutable -> Task<base::Result<void>> {
                const std::shared_ptr<Carrier> carrier = e.carrier;
                const bool taken = co_await s->post(std::move(e));
                if (!taken && carrier) (void)carrier->Close();
                co_return base::Result<void>{};
              });
}

}  // namespace

// The hooks run on the peer's threads. They hold only weak references and the executor, and hand
// each event over with a post, so they never wait on a full queue (the session may itself be
// waiting on the peer) and never release the session, a peer or a carrier on the peer's thread.
PeerHooks session::hooksFor(const std::shared_ptr<peerRec>& rec) {
  const auto hand = [ex = executor, weak = weak_from_this(),
                     which = std::weak_ptr<peerRec>(rec)](event e) {
    asio::post(ex,
               [weak, which, e = std::move(e)]() mutable { deliver(weak, which, std::move(e)); });
  };
  return PeerHooks{
      .Candidate =
          [hand](std::string candidate) {
            hand(event{.kind = evKind::kCandidate, .cand = std::move(candidate)});
          },
      .Open =
          [hand](std::shared_ptr<Carrier> carrier) {
            hand(event{.kind = evKind::kDirectOpen, .carrier = std::move(carrier)});
          },
      .Gone = [hand](std::optional<Error>) { hand(event{.kind = evKind::kDirectGone}); },
  };
}

Task<void> session::closePeer() {
  if (!peer_) co_return;
  const auto rec = std::move(peer_);
  peer_.reset();
  co_await rec->peer->Close();
}

Task<bool> session::signal(const std::string& kind, const std::string& data) {
  if (kind == "candidate") {
    if (peer_) (void)co_await peer_->peer->AddCandidate(data);
    co_return false;
  }
  if (kind != "offer") co_return false;
  if (!o_.Direct) {
    log_.Info("screen.direct.off");
    co_return false;
  }
  if (paused_ || (att_ && att_->direct)) co_return false;
  // A channel of the old peer goes with it, before its close could be taken for the new peer's.
  if (pending_) co_await dropDirect(pending_);
  co_await closePeer();
  auto rec = std::make_shared<peerRec>();
  auto made = o_.Direct(hooksFor(rec));
  if (!made) {
    log_.Warn("screen.direct.not_started");
    co_return false;
  }
  rec->peer = *made;
  peer_ = rec;
  auto answer = co_await rec->peer->SetOffer(data);
  if (!answer) {
    log_.Info("screen.direct.refused", {{"word", "offer"}});
    co_await closePeer();
    co_return false;
  }
  const sp::FieldMap fields{{"kind", std::string("answer")}, {"data", *answer}};
  const auto sent = co_await toCarrier(att_, "signal", fields);
  if (!sent) co_return false;
  co_return co_await failed(*sent);
}

Task<bool> session::directEvent(event& e) {
  switch (e.kind) {
    case evKind::kCandidate: {
      if (e.ps != peer_ || !att_ || att_->direct || candsOut_ >= 32) co_return false;
      ++candsOut_;
      const sp::FieldMap fields{{"kind", std::string("candidate")}, {"data", e.cand}};
      (void)co_await toCarrier(att_, "signal", fields);
      co_return false;
    }
    case evKind::kDirectOpen: {
      if (!e.ps || e.ps != peer_) {
        if (e.carrier) (void)e.carrier->Close();
        co_return false;
      }
      // A second channel of the same peer replaces the first; the peer stays.
      if (pending_) {
        (void)pending_->c->Close();
        pending_.reset();
      }
      auto a = std::make_shared<attachment>(sid_, e.carrier,
                                            sp::Decoder(sp::Kind::kDirect, sp::Sender::kViewer),
                                            true, std::nullopt, executor);
      a->needKey = true;
      pending_ = a;
      startReader(a);
      co_return false;
    }
    case evKind::kDirectGone:
      if (!e.ps || e.ps != peer_) co_return false;
      co_await closePeer();
      co_await dropDirectAll();
      co_return false;
    case evKind::kControl:
      co_return co_await control(e.up);
    case evKind::kConfirm:
      if (e.streamID != sid_) co_return false;
      disarm("reconnect");
      lossOn_ = false;
      disarm("loss");
      co_return false;
    case evKind::kEndDirect:
      if (!onDirect_) co_return false;
      co_return co_await endDirect(e.reason);
    default:
      co_return false;
  }
}

Task<bool> session::directMsg(const std::shared_ptr<attachment>& a, const sp::Message& m) {
  if (m.Name != "viewer_hello") co_return false;
  const std::string* tok = m.Text("session");
  const std::string* list = m.Text("codecs");
  bool hasCodec = false;
  if (list != nullptr) {
    std::string_view rest = *list;
    for (;;) {
      const auto comma = rest.find(',');
      if (rest.substr(0, comma) == codec) hasCodec = true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (tok != nullptr && *tok == token && hasCodec) {
    a->gotHello = true;
    co_return co_await greet();
  }
  log_.Info("screen.direct.refused", {{"word", "stale"}});
  co_await dropDirect(a);
  co_return false;
}

Task<bool> session::promote() {
  const auto next = pending_;
  const sp::FieldMap useDirect{{"op", std::string("use_direct")}};
  const auto told = co_await toCarrier(next, "path", useDirect);
  if (told) {
    co_await dropDirect(next);
    co_return false;
  }
  if (h_->reporter()) {
    const auto reported = co_await reportPath("direct");
    if (!reported) {
      log_.Info("screen.path.not_reported", {{"op", "direct"}});
      co_await dropDirect(next);
      co_return false;
    }
  }
  const auto before = att_;
  att_ = next;
  pending_.reset();
  if (before && before->direct) {
    // A second channel took over from the first: a relay held for the first stays held.
    (void)before->c->Close();
    retire(before, "");
  } else {
    hold_ = before;
    if (hold_) arm("handover", t_.Handover);
  }
  onDirect_ = true;
  log_.Info("screen.path", {{"op", "direct"}, {"stream_id", sid_}});
  co_return false;
}

Task<bool> session::directReady() {
  if (!att_ || !att_->direct || !hold_) co_return false;
  disarm("handover");
  retire(hold_, "", "", 0, true);
  hold_.reset();
  co_return false;
}

// By value: the caller may pass the pending or the current attachment itself, which this clears.
Task<void> session::dropDirect(std::shared_ptr<attachment> a) {
  if (a && a == pending_) {
    pending_.reset();
    (void)a->c->Close();
    if (!(att_ && att_->direct)) co_await closePeer();
    co_return;
  }
  if (!a || a != att_ || !a->direct) co_return;
  co_await closePeer();
  att_.reset();
  (void)a->c->Close();
  retire(a, "");
  if (!hold_) {
    arm("fallback", t_.Fallback);
    co_return;
  }
  disarm("handover");
  att_ = std::move(hold_);
  hold_.reset();
  att_->needKey = true;
  setSID(att_->streamID);
  const auto reported = co_await reportPath("relay");
  if (!reported) log_.Info("screen.path.not_reported", {{"op", "relay"}});
  offDirect();
  const sp::FieldMap useRelay{{"op", std::string("use_relay")}};
  (void)co_await toCarrier(att_, "path", useRelay);
  (void)co_await keyframe();
}

void session::offDirect() {
  onDirect_ = false;
  // The server sees the relay: the timers that guard a session it cannot see have no more use.
  lossOn_ = false;
  disarm("loss");
  disarm("reconnect");
}

Task<void> session::dropDirectAll() {
  if (pending_) co_await dropDirect(pending_);
  if (att_ && att_->direct) co_await dropDirect(att_);
}

Task<bool> session::endDirect(const std::string& reason) {
  if (att_ && att_->direct && hold_) {
    co_await dropDirect(att_);
    co_return false;
  }
  co_return co_await finish(reason);
}

Task<bool> session::control(bool up) {
  if (!up) {
    disarm("reconnect");
    if (onDirect_ && !lossOn_) {
      lossOn_ = true;
      arm("loss", t_.DirectLoss);
    }
    co_return false;
  }
  if (onDirect_ && !sid_.empty()) {
    const auto live = co_await reportLive();
    if (!live) log_.Info("screen.live.not_reported");
    arm("reconnect", t_.Confirm);
  }
  co_return false;
}

}  // namespace velmora::media
