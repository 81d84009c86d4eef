#include "screen-helper/src/backend/backend.h"

#include <algorithm>
#include <deque>

namespace velmora::helper::backend {

std::string_view ErrorWord(HelperErrorCode code) {
  switch (code) {
    case HelperErrorCode::kNoCapture:
      return "no_capture";
    case HelperErrorCode::kNoEncoder:
      return "no_encoder";
    case HelperErrorCode::kFailed:
      return "failed";
  }
  return "failed";
}

namespace {

bool WithinBounds(const std::deque<BackendEvent>& waiting) {
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const BackendEvent& e : waiting) {
    if (const auto* picture = std::get_if<event::Picture>(&e)) {
      ++count;
      bytes += picture->data.size();
    }
  }
  return count <= kWaitingPictures && bytes <= kWaitingPictureBytes;
}

}  // namespace

PictureSent SendPicture(const EventSender& events, event::Picture picture) {
  const auto sent = events.SendAndTrim(std::move(picture), [](std::deque<BackendEvent>& waiting) {
    if (WithinBounds(waiting)) return PictureSent::kQueued;
    // A picture that is not a key picture needs the one before it: once the oldest goes, every
    // later one is useless until the next key picture.
    std::erase_if(waiting, [](const BackendEvent& e) {
      const auto* waiting_picture = std::get_if<event::Picture>(&e);
      return waiting_picture != nullptr && !waiting_picture->key;
    });
    while (!WithinBounds(waiting)) {
      waiting.erase(std::ranges::find_if(waiting, [](const BackendEvent& e) {
        return std::holds_alternative<event::Picture>(e);
      }));
    }
    return PictureSent::kDropped;
  });
  return sent.value_or(PictureSent::kGone);
}

}  // namespace velmora::helper::backend
