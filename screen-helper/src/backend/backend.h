// The capture backend as the session sees it: one interface, the start request, and the commands
// and events that travel between the session thread and the capture thread.
//
// Threads: the session thread calls every Backend operation; a backend that captures runs a
// capture thread of its own, which owns the command receiver and a sender of the event queue.
// The queues are the only things the two threads share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "screen-helper/src/backend/queue.h"

namespace velmora::helper::backend {

// Why a start or a running capture failed; the session sends the word to the connector.
enum class HelperErrorCode : uint8_t {
  kNoCapture = 1,  // "no_capture"
  kNoEncoder = 2,  // "no_encoder"
  kFailed = 3,     // "failed"
};

// The error word of a code.
std::string_view ErrorWord(HelperErrorCode code);

// What the connector's start message asks for; a number the message left out is 0.
struct StartRequest {
  std::string codec;
  uint32_t max_width = 0;
  uint32_t max_height = 0;
  uint32_t fps = 0;
  uint32_t bitrate_kbps = 0;

  bool operator==(const StartRequest&) const = default;
};

// A backend's start: nothing on success, else the code the session ends with.
using StartResult = std::expected<void, HelperErrorCode>;

// Commands, session thread to capture thread. The variant's order is the commands' tag order.
namespace command {
struct Pause {};
struct Resume {};
struct Keyframe {};
struct Bitrate {
  uint32_t kbps = 0;
};
struct Pointer {
  uint32_t x = 0;
  uint32_t y = 0;
  uint8_t buttons = 0;  // bit 0 left, 1 middle, 2 right, 3 and 4 the two extra buttons
  int32_t wheel = 0;
};
struct Key {
  uint32_t keysym = 0;
  bool down = false;
};
struct Stop {};
}  // namespace command
using BackendCommand =
    std::variant<command::Pause, command::Resume, command::Keyframe, command::Bitrate,
                 command::Pointer, command::Key, command::Stop>;

// What a started capture produces.
struct StreamFacts {
  std::string codec;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t dpr = 0;  // display scale in percent
};

// Events, capture thread to session thread.
namespace event {
// The capture's start: the stream facts, or why it could not start.
struct Started {
  std::expected<StreamFacts, HelperErrorCode> result;
};
// One encoded picture.
struct Picture {
  uint64_t timestamp_us = 0;  // from the start of capture
  bool key = false;
  std::vector<uint8_t> data;  // H.264 Annex B
};
// A running capture gave up.
struct Failed {
  HelperErrorCode code = HelperErrorCode::kFailed;
};
}  // namespace event
using BackendEvent = std::variant<event::Started, event::Picture, event::Failed>;

using CommandSender = Sender<BackendCommand>;
using CommandReceiver = Receiver<BackendCommand>;
using EventSender = Sender<BackendEvent>;
using EventReceiver = Receiver<BackendEvent>;

// The pictures that wait for the session are bounded: a connector that stops reading holds the
// session in its writes while capture goes on. Start and failure reports are never dropped.
inline constexpr std::size_t kWaitingPictures = 8;
inline constexpr std::size_t kWaitingPictureBytes = std::size_t{8} << 20;

enum class PictureSent {
  kQueued,
  // Pictures were dropped to keep within the bounds: the capture's next picture must be a key
  // picture, since the ones that follow a dropped picture cannot be decoded without it.
  kDropped,
  kGone,  // the session has gone
};

// Queues one picture on the capture thread. Beyond the bounds every waiting picture that is not
// a key picture goes (the new one too), then the oldest key pictures until the rest fit.
PictureSent SendPicture(const EventSender& events, event::Picture picture);

// The capture backend that the session drives. Every operation is called on the session thread.
// Sending operations do nothing before a successful start and after stop.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string_view Name() const = 0;
  // Whether the backend produces the codec (compared byte for byte).
  virtual bool Supports(std::string_view codec) const = 0;
  // Starts capture; its result arrives later as a Started event.
  virtual StartResult Start(const StartRequest& request) = 0;
  // Stops capture and waits for the capture thread to end; a second stop does nothing.
  virtual void Stop() = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  virtual void Keyframe() = 0;
  virtual void Bitrate(uint32_t kbps) = 0;
  virtual void Pointer(uint32_t x, uint32_t y, uint8_t buttons, int32_t wheel) = 0;
  virtual void Key(uint32_t keysym, bool down) = 0;
  virtual void Clipboard(std::string_view text) = 0;
};

}  // namespace velmora::helper::backend
