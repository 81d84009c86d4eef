// The helper's side of screen/1 on the helper pipe: cutting the connector's bytes into frames,
// reading each frame under the helper kind's rules, and writing the helper's own messages and
// pictures. A thin layer over internal/screenproto, so both ends apply the same rows, checks,
// order and words; nothing here does I/O or keeps a clock.
//
// A FrameReader and a MessageParser belong to the session thread and live as long as the pipe.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/screenproto/frame.h"
#include "internal/screenproto/message.h"

namespace velmora::helper::wire {

// One whole frame: type byte, 4-byte big-endian length, payload.
using WireFrame = screenproto::Bytes;
// Why a frame was refused or a message not written: one lower-case word ("oversize", ...).
using WireViolation = std::string;
// The fields of a message to write, keyed by name.
using Fields = screenproto::FieldMap;

// A message from the connector that passed every rule.
class WireMessage {
 public:
  explicit WireMessage(screenproto::Message message) : message_(std::move(message)) {}

  const std::string& Name() const { return message_.Name; }
  // Each gives nothing when the field is absent or of another type.
  std::optional<int64_t> integer(std::string_view name) const { return message_.Int(name); }
  std::optional<bool> boolean(std::string_view name) const { return message_.Bool(name); }
  std::optional<std::string_view> text(std::string_view name) const;

 private:
  screenproto::Message message_;
};

// Gathers the bytes read from the pipe and cuts whole frames out of them.
class FrameReader {
 public:
  struct Pushed {
    std::vector<WireFrame> frames;  // complete frames, in arrival order
    // "oversize" when a header declared more than a frame may hold; the frames before it count.
    std::optional<WireViolation> violation;
  };
  Pushed Push(std::span<const uint8_t> bytes);

 private:
  screenproto::Splitter splitter_;
};

// Reads the connector's frames: the rows the connector may send, their fields, and hello first.
// A refused frame changes nothing; after one the session ends and the parser is not used again.
class MessageParser {
 public:
  std::expected<WireMessage, WireViolation> Parse(std::span<const uint8_t> frame);

 private:
  screenproto::Decoder decoder_{screenproto::Kind::kHelper, screenproto::Sender::kDevice};
};

// Writes one of the helper's JSON messages as a frame; the fields are not checked against the
// row. "wrong_sender" for a name the helper does not send as JSON, "oversize" for JSON longer
// than a frame holds.
class MessageWriter {
 public:
  static std::expected<WireFrame, WireViolation> Write(std::string_view name, const Fields& fields);
};

// Writes one encoded picture as the frame message, cut into chunk frames when the whole frame
// exceeds 32768 bytes; the frames go out in order with nothing between them. "value" for a
// timestamp of 2^53 or more, or for data that is empty or longer than 4194304 bytes.
class FrameWriter {
 public:
  static std::expected<std::vector<WireFrame>, WireViolation> WriteFrame(
      uint64_t timestamp_us, bool key, std::span<const uint8_t> data);
};

// The helper's messages. Each always fits one frame.
WireFrame helloFrame();
WireFrame infoFrame(std::string_view codec, uint32_t width, uint32_t height, uint32_t dpr);
// state: "waiting_permission", "live" or "paused".
WireFrame stateFrame(std::string_view state);
// word: "denied", "no_capture", "no_encoder", "no_input" or "failed".
WireFrame errorFrame(std::string_view word);

}  // namespace velmora::helper::wire
