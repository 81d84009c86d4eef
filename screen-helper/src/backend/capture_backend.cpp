#include "screen-helper/src/backend/capture_backend.h"

#include <string>
#include <system_error>
#include <utility>

#include "screen-helper/src/backend/thread_name.h"

namespace velmora::helper::backend {

CaptureBackend::CaptureBackend(std::unique_ptr<const CaptureSource> source, EventSender events,
                               StopLimit limit)
    : source_(std::move(source)), events_(std::move(events)), limit_(std::move(limit)) {}

CaptureBackend::~CaptureBackend() { Stop(); }

std::string_view CaptureBackend::Name() const { return source_->Name(); }

bool CaptureBackend::Supports(std::string_view codec) const { return source_->Supports(codec); }

StartResult CaptureBackend::Start(const StartRequest& request) {
  if (commands_) return std::unexpected(HelperErrorCode::kFailed);
  if (!source_->Supports(request.codec)) return std::unexpected(HelperErrorCode::kNoEncoder);
  auto [commands, receiver] = MakeQueue<BackendCommand>();
  std::string thread_name = std::string(source_->Name()) + "-capture";
  auto ended = std::make_shared<Ended>();
  try {
    capture_ =
        std::thread([source = source_, request, events = events_, receiver = std::move(receiver),
                     thread_name = std::move(thread_name), ended]() mutable {
          SetCurrentThreadName(thread_name);
          try {
            source->Run(request, std::move(events), std::move(receiver));
          } catch (...) {
            // An abnormal end is an end; the session learns nothing more from this thread.
          }
          {
            std::lock_guard lock(ended->mu);
            ended->ended = true;
          }
          ended->done.notify_all();
        });
  } catch (const std::system_error&) {
    return std::unexpected(HelperErrorCode::kFailed);
  }
  commands_ = std::move(commands);
  ended_ = std::move(ended);
  return {};
}

void CaptureBackend::Stop() {
  if (commands_) {
    commands_.Send(command::Stop{});
    commands_.Release();
  }
  if (!capture_.joinable()) return;
  bool in_time = false;
  {
    std::unique_lock lock(ended_->mu);
    in_time = ended_->done.wait_for(lock, limit_.wait, [&] { return ended_->ended; });
  }
  if (in_time) {
    capture_.join();
    return;
  }
  // The thread keeps the source and its queue ends; it may never return.
  capture_.detach();
  if (limit_.overdue) limit_.overdue();
}

void CaptureBackend::Send(BackendCommand command) {
  if (commands_) commands_.Send(std::move(command));
}

void CaptureBackend::Pause() { Send(command::Pause{}); }
void CaptureBackend::Resume() { Send(command::Resume{}); }
void CaptureBackend::Keyframe() { Send(command::Keyframe{}); }
void CaptureBackend::Bitrate(uint32_t kbps) { Send(command::Bitrate{kbps}); }
void CaptureBackend::Pointer(uint32_t x, uint32_t y, uint8_t buttons, int32_t wheel) {
  Send(command::Pointer{x, y, buttons, wheel});
}
void CaptureBackend::Key(uint32_t keysym, bool down) { Send(command::Key{keysym, down}); }
void CaptureBackend::Clipboard(std::string_view) {}

}  // namespace velmora::helper::backend
