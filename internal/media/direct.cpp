// The session's side of the direct path: signalling through the relay, the data channel's
// attachment, the move of the pictures and the fall-back, and the control connection's events.
#include "internal/media/session.h"

namespace velmora::media {

using base::Context;
using base::Error;
using base::Task;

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
  co_await closePeer();
  auto rec = std::make_shared<peerRec>();
  const std::weak_ptr<session> weak = weak_from_this();
  const std::weak_ptr<peerRec> which = rec;
  PeerHooks hooks{
      .Candidate =
          [weak, which](std::string candidate) {
            auto s = weak.lock();
            auto ps = which.lock();
            if (s && ps)
              s->postBlocking(
                  event{.kind = evKind::kCandidate, .ps = ps, .cand = std::move(candidate)});
          },
      .Open =
          [weak, which](std::shared_ptr<Carrier> carrier) {
            auto s = weak.lock();
            auto ps = which.lock();
            if (s && ps) {
              s->postBlocking(event{.kind = evKind::kDirectOpen, .ps = ps, .carrier = carrier});
            } else if (carrier) {
              (void)carrier->Close();
            }
          },
      .Gone =
          [weak, which](std::optional<Error>) {
            auto s = weak.lock();
            auto ps = which.lock();
            if (s && ps) s->postBlocking(event{.kind = evKind::kDirectGone, .ps = ps});
          },
  };
  auto made = o_.Direct(std::move(hooks));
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
      if (pending_) co_await dropDirect(pending_);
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
  const auto relay = att_;
  att_ = next;
  pending_.reset();
  hold_ = relay && !relay->direct ? relay : nullptr;
  onDirect_ = true;
  if (hold_) arm("handover", t_.Handover);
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

Task<void> session::dropDirect(const std::shared_ptr<attachment>& a) {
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
  onDirect_ = false;
  const sp::FieldMap useRelay{{"op", std::string("use_relay")}};
  (void)co_await toCarrier(att_, "path", useRelay);
  (void)co_await keyframe();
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
