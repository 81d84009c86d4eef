#include "internal/tunnel/relay_carrier.h"

#include <string_view>
#include <utility>

#include "internal/tunnel/ending.h"
#include "internal/tunnel/stream.h"

namespace velmora::tunnel {

using base::Context;
using base::Fail;
using base::Result;
using base::Task;

relayCarrier::relayCarrier(std::shared_ptr<stream> st) : st_(std::move(st)) {}

Task<Result<void>> relayCarrier::readAhead() {
  for (;;) {
    auto message = co_await st_->c->Read(st_->forceCtx);
    Result<std::string> item = Fail(ErrMediaFrame);
    bool last = true;
    if (!message) {
      st_->peerEnd(message.error());
      item = Fail(message.error());
    } else {
      st_->seen();
      const bool text = message->type == net::WsType::kText;
      if (text || message->data.size() > kStreamMaxMessage) {
        st_->log.Info("protocol_violation", {{"detail", text ? "text_frame" : "frame_too_large"}});
        st_->end(kCloseViolation, kCauseProtocolViolation, kCauseProtocolViolation);
      } else {
        item = std::move(message->data);
        last = false;
      }
    }
    // A full queue means the host is not reading: the keep-alive counts the stream as busy.
    st_->readHeld_.store(ahead_.Size() >= ahead_.Capacity());
    const auto pushed = co_await ahead_.Push(st_->forceCtx, std::move(item));
    st_->readHeld_.store(false);
    if (!pushed || last) co_return Result<void>{};
  }
}

Task<Result<media::Frame>> relayCarrier::Recv() {
  for (;;) {
    if (!queue_.empty()) {
      media::Frame frame = std::move(queue_.front());
      queue_.pop_front();
      st_->fromServer_.fetch_add(static_cast<int64_t>(frame.size()));
      co_return frame;
    }
    if (err_) co_return Fail(*err_);
    auto next = co_await ahead_.Pop(st_->forceCtx);
    if (!next) co_return Fail(next.error());
    if (!*next) {
      err_ = next->error();
      continue;
    }
    auto cut = split_.Push(std::string_view(**next));
    for (auto& frame : cut.frames) queue_.push_back(std::move(frame));
    if (cut.error) err_ = *cut.error;
  }
}

Task<Result<void>> relayCarrier::Send(std::span<const std::uint8_t> frame) {
  const Context bound = st_->forceCtx.WithTimeout(st_->t->t_.StreamDead);
  const std::string_view bytes(reinterpret_cast<const char*>(frame.data()), frame.size());
  auto sent = co_await st_->write(bound, net::WsType::kBinary, bytes);
  if (sent) {
    st_->toServer_.fetch_add(static_cast<int64_t>(frame.size()));
    co_return Result<void>{};
  }
  if (!bound.Done()) {
    // The connection broke: the viewer may come back on a new stream.
    st_->end(0, "", kCauseConnectionLost, ErrPathSilent);
  } else {
    st_->end(0, "", kCauseConnectionLost);
  }
  co_return Fail(sent.error());
}

}  // namespace velmora::tunnel
