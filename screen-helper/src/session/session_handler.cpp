#include "screen-helper/src/session/session_handler.h"

#include <utility>

#include "screen-helper/src/common/overloaded.h"

namespace velmora::helper::session {
namespace {

uint32_t AsU32(std::optional<int64_t> value) { return static_cast<uint32_t>(value.value_or(0)); }

}  // namespace

SessionHandler::SessionHandler(std::unique_ptr<backend::Backend> backend, TimePoint now)
    : backend_(std::move(backend)),
      deadline_(SessionDeadline{now + kHelloWait, SessionDeadline::Kind::kHello}) {
  outgoing_.push_back(wire::helloFrame());
}

std::vector<wire::WireFrame> SessionHandler::TakeOutgoing() { return std::exchange(outgoing_, {}); }

void SessionHandler::Handle(SessionInput input, TimePoint now) {
  if (!outcome_.Running()) return;
  std::visit(Overloaded{
                 [&](const wire::WireMessage& message) { OnMessage(message, now); },
                 [&](Violation& violation) {
                   End({SessionOutcome::Kind::kViolation, std::move(violation.word)});
                 },
                 [&](const PipeFailure&) {
                   End({SessionOutcome::Kind::kClosed, ""});
                 },
                 [&](backend::BackendEvent& event) { OnEvent(std::move(event)); },
             },
             input);
}

void SessionHandler::ExpireDeadline(TimePoint) {
  if (!outcome_.Running()) return;
  EndWithWord("failed");
}

void SessionHandler::OnMessage(const wire::WireMessage& message, TimePoint now) {
  const std::string& name = message.Name();
  if (name == "hello") {
    deadline_.reset();
  } else if (name == "start") {
    OnStart(message, now);
  } else if (name == "pause") {
    if (phase_ == SessionPhase::kStarting) {
      pause_pending_ = true;
    } else if (phase_ == SessionPhase::kLive) {
      ReleaseInput();
      backend_->Pause();
      phase_ = SessionPhase::kPaused;
      outgoing_.push_back(wire::stateFrame("paused"));
    }
  } else if (name == "resume") {
    if (phase_ == SessionPhase::kStarting) {
      pause_pending_ = false;
    } else if (phase_ == SessionPhase::kPaused) {
      backend_->Resume();
      backend_->Keyframe();
      phase_ = SessionPhase::kLive;
      outgoing_.push_back(wire::stateFrame("live"));
    }
  } else if (name == "keyframe") {
    if (phase_ != SessionPhase::kIdle) backend_->Keyframe();
  } else if (name == "bitrate") {
    if (auto kbps = message.integer("bitrate_kbps"))
      backend_->Bitrate(static_cast<uint32_t>(*kbps));
  } else if (name == "pointer") {
    PointerStep(message);
  } else if (name == "key") {
    OnKey(message);
  } else if (name == "clipboard") {
    if (phase_ != SessionPhase::kLive) return;
    if (auto text = message.text("text")) backend_->Clipboard(*text);
  } else if (name == "stop") {
    End({SessionOutcome::Kind::kStopped, ""});
  }
}

void SessionHandler::OnStart(const wire::WireMessage& message, TimePoint now) {
  if (phase_ != SessionPhase::kIdle) return;
  const std::string codec(message.text("codec").value_or(""));
  if (!backend_->Supports(codec)) {
    EndWith(backend::HelperErrorCode::kNoEncoder);
    return;
  }
  const backend::StartRequest request{
      .codec = codec,
      .max_width = AsU32(message.integer("max_width")),
      .max_height = AsU32(message.integer("max_height")),
      .fps = AsU32(message.integer("fps")),
      .bitrate_kbps = AsU32(message.integer("bitrate_kbps")),
  };
  const backend::StartResult started = backend_->Start(request);
  if (!started) {
    EndWith(started.error());
    return;
  }
  codec_ = codec;
  phase_ = SessionPhase::kStarting;
  deadline_ = SessionDeadline{now + kStartWait, SessionDeadline::Kind::kStart};
}

void SessionHandler::OnKey(const wire::WireMessage& message) {
  if (phase_ != SessionPhase::kLive) return;
  const auto keysym_field = message.integer("keysym");
  const auto down = message.boolean("down");
  if (!keysym_field || !down) return;
  const auto keysym = static_cast<uint32_t>(*keysym_field);
  if (*down) {
    if (!held_keys_.contains(keysym) && held_keys_.size() >= kMaxHeldKeys) return;
    held_keys_.insert(keysym);
  } else {
    held_keys_.erase(keysym);
  }
  backend_->Key(keysym, *down);
}

void SessionHandler::PointerStep(const wire::WireMessage& message) {
  if (phase_ != SessionPhase::kLive) return;
  const auto x = message.integer("x");
  const auto y = message.integer("y");
  const auto buttons = message.integer("buttons");
  const auto wheel = message.integer("wheel");
  if (!x || !y || !buttons || !wheel) return;
  last_x_ = static_cast<uint32_t>(*x);
  last_y_ = static_cast<uint32_t>(*y);
  held_buttons_ = static_cast<uint8_t>(*buttons & 0xff);
  backend_->Pointer(last_x_, last_y_, held_buttons_, static_cast<int32_t>(*wheel));
}

void SessionHandler::OnEvent(backend::BackendEvent event) {
  std::visit(Overloaded{
                 [&](backend::event::Started& started) {
                   if (!started.result) {
                     EndWith(started.result.error());
                     return;
                   }
                   if (phase_ != SessionPhase::kStarting) return;
                   deadline_.reset();
                   // The codec the connector asked for, as it spelled it.
                   outgoing_.push_back(wire::infoFrame(
                       codec_, started.result->width, started.result->height, started.result->dpr));
                   if (pause_pending_) {
                     pause_pending_ = false;
                     backend_->Pause();
                     phase_ = SessionPhase::kPaused;
                     outgoing_.push_back(wire::stateFrame("paused"));
                   } else {
                     phase_ = SessionPhase::kLive;
                     outgoing_.push_back(wire::stateFrame("live"));
                   }
                 },
                 [&](backend::event::Picture& picture) {
                   if (phase_ != SessionPhase::kLive) return;
                   auto frames = wire::FrameWriter::WriteFrame(picture.timestamp_us, picture.key,
                                                               picture.data);
                   if (!frames) return;  // a picture the wire cannot carry is dropped
                   for (wire::WireFrame& frame : *frames) outgoing_.push_back(std::move(frame));
                 },
                 [&](const backend::event::Failed& failed) { EndWith(failed.code); },
             },
             event);
}

void SessionHandler::ReleaseInput() {
  const std::set<uint32_t> held = std::exchange(held_keys_, {});
  for (const uint32_t keysym : held) backend_->Key(keysym, false);
  if (held_buttons_ != 0) {
    backend_->Pointer(last_x_, last_y_, 0, 0);
    held_buttons_ = 0;
  }
}

void SessionHandler::End(SessionOutcome outcome) {
  ReleaseInput();
  backend_->Stop();
  outcome_ = std::move(outcome);
}

void SessionHandler::EndWith(backend::HelperErrorCode code) {
  EndWithWord(backend::ErrorWord(code));
}

void SessionHandler::EndWithWord(std::string_view word) {
  End({SessionOutcome::Kind::kError, std::string(word)});
  outgoing_.push_back(wire::errorFrame(word));
}

}  // namespace velmora::helper::session
