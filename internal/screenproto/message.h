// screen/1 messages: the checked reader of one sender's frames (Decoder) and the writer of JSON
// messages (Encode). Pictures are written by EncodeMedia (frame.h).
//
// A Decoder belongs to the one thread or task that reads its stream; Encode keeps no state and
// may be called from anywhere. The message table behind both is built once and never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/base/error.h"
#include "internal/screenproto/frame.h"

namespace velmora::screenproto {

struct msgSpec;

// A field's value: integer fields as integers (they fit by the field rules), boolean fields as
// booleans, every other field as its text.
using FieldValue = std::variant<std::int64_t, bool, std::string>;
// Ordered by key bytes, which is the order Encode writes them in.
using FieldMap = std::map<std::string, FieldValue, std::less<>>;

// One decoded message.
struct Message {
  std::string Name;
  // JSON messages: the object's members. Binary messages: "timestamp_us" and "key".
  FieldMap Fields;

  // The picture data of a binary message; empty for JSON messages.
  std::span<const std::uint8_t> Data() const {
    return std::span<const std::uint8_t>(storage).subspan(data_offset);
  }

  // Typed reads of a field; nullopt or nullptr when absent or of another type.
  std::optional<std::int64_t> Int(std::string_view name) const;
  std::optional<bool> Bool(std::string_view name) const;
  const std::string* Text(std::string_view name) const;

  // The frame the picture arrived in (kept whole to avoid a copy) and where its data begins.
  Bytes storage;
  std::size_t data_offset = 0;
};

bool operator==(const Message& a, const Message& b);

// Reads the frames of one sender on one stream and applies every rule: frame checks, chunk
// reassembly, content checks and the order of the conversation. After any violation the
// decoder is not used again.
class Decoder {
 public:
  Decoder(Kind kind, Sender from);

  // One whole frame. Gives a message, or nullopt for a chunk frame that is not the last of its
  // sequence; every failure is a violation (frame.h).
  base::Result<std::optional<Message>> Push(Bytes frame);
  base::Result<std::optional<Message>> Push(std::span<const std::uint8_t> frame) {
    return Push(Bytes(frame.begin(), frame.end()));
  }

  Kind kind() const { return kind_; }
  Sender from() const { return from_; }
  bool ended() const { return ended_; }

 private:
  base::Result<std::optional<Message>> chunk(std::span<const std::uint8_t> payload);
  // The content and order rules for a message of that row whose payload is storage from
  // payload_offset on.
  base::Result<Message> complete(const msgSpec& row, Bytes storage, std::size_t payload_offset);
  bool screenSide() const;

  Kind kind_;
  Sender from_;
  bool hello_ = false;
  bool ended_ = false;
  std::string state_;
  int cands_ = 0;
  // Chunk reassembly: a sequence has begun, its pieces so far, and the inner frame's whole
  // size once its head is in (-1 before).
  bool open_ = false;
  Bytes buf_;
  std::int64_t need_ = -1;
};

inline Decoder NewDecoder(Kind kind, Sender from) { return Decoder(kind, from); }

// One JSON message as a frame: compact, keys in ascending byte order, <, > and & as themselves.
// The fields are not checked; the receiver does that. "wrong_sender" when the kind has no such
// JSON message from that sender (pictures and chunks are EncodeMedia's), "oversize" when the
// JSON exceeds kMaxPayload bytes.
base::Result<Bytes> Encode(Kind kind, Sender sender, std::string_view name,
                           const FieldMap& fields = {});

}  // namespace velmora::screenproto
