// screen/1 bytes: the frame (code, 4-byte length, payload), the binary picture payload, chunk
// frames for pictures larger than one frame, and the error through which every rule violation
// is reported.
//
// Nothing here does I/O or knows the carriers: callers hand in bytes and send what comes out.
// A Splitter belongs to one reading thread or task; EncodeMedia and frame keep no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::screenproto {

using Bytes = std::vector<std::uint8_t>;

// The family of messages and the way they travel. kDirect reads the kSession table; it only
// refuses "signal", which belongs to the relay.
enum class Kind { kSession, kDirect, kHelper };
// Who sends a frame: the connector, a viewer, the screen helper.
enum class Sender { kDevice, kViewer, kHelper };

// "session", "direct", "helper" / "device", "viewer", "helper".
std::string_view KindName(Kind kind);
std::string_view SenderName(Sender sender);

// A direct decoder reads the session rows.
constexpr Kind tableKind(Kind kind) { return kind == Kind::kDirect ? Kind::kSession : kind; }

inline constexpr std::size_t kHeadSize = 5;
inline constexpr std::uint32_t kMaxPayload = 32763;
inline constexpr std::size_t kMaxFrame = kHeadSize + kMaxPayload;  // 32768
inline constexpr std::uint8_t kChunkCode = 0x30;
inline constexpr std::size_t kChunkPiece = kMaxPayload - 1;  // 32762, every piece but the last
inline constexpr std::uint64_t kMaxTimestamp = (std::uint64_t{1} << 53) - 1;
inline constexpr std::size_t kMaxPictureData = 4194304;
inline constexpr std::size_t kPictureHead = 9;  // timestamp and flags
inline constexpr std::uint32_t kMaxInnerLength = kPictureHead + kMaxPictureData;  // 4194313

// The only binary message of a kind, and the only inner code its chunks may carry.
inline constexpr std::uint8_t kVideoCode = 0x10;  // "video", session and direct
inline constexpr std::uint8_t kFrameCode = 0xA2;  // "frame", helper
constexpr std::uint8_t binaryCode(Kind kind) {
  return kind == Kind::kHelper ? kFrameCode : kVideoCode;
}

// Violation words, one lower-case token each.
inline constexpr std::string_view kBadLength = "bad_length";
inline constexpr std::string_view kChunkOrder = "chunk_order";
inline constexpr std::string_view kUnknownType = "unknown_type";
inline constexpr std::string_view kWrongSender = "wrong_sender";
inline constexpr std::string_view kWrongCarrier = "wrong_carrier";
inline constexpr std::string_view kOversize = "oversize";
inline constexpr std::string_view kChunkFlags = "chunk_flags";
inline constexpr std::string_view kChunkType = "chunk_type";
inline constexpr std::string_view kChunkOverflow = "chunk_overflow";
inline constexpr std::string_view kChunkSize = "chunk_size";
inline constexpr std::string_view kValue = "value";
inline constexpr std::string_view kVideoFlags = "video_flags";
inline constexpr std::string_view kTimestamp = "timestamp";
inline constexpr std::string_view kBadJSON = "bad_json";
inline constexpr std::string_view kDuplicateField = "duplicate_field";
inline constexpr std::string_view kUnknownField = "unknown_field";
inline constexpr std::string_view kMissingField = "missing_field";
inline constexpr std::string_view kWrongType = "wrong_type";
inline constexpr std::string_view kAfterEnded = "after_ended";
inline constexpr std::string_view kSecondHello = "second_hello";
inline constexpr std::string_view kBeforeHello = "before_hello";
inline constexpr std::string_view kNotLive = "not_live";
inline constexpr std::string_view kLimit = "limit";

// A violation of a screen/1 rule: the payload of the base::Error that violation() makes, whose
// text is "screen/1: " followed by the word. Callers find it with base::As<Error>.
struct Error {
  std::string Word;
};

base::Error violation(std::string_view word);
// The word of a screen/1 violation, or nullopt for any other error.
std::optional<std::string> WordOf(const base::Error& err);

// The frame of one payload; the caller has made sure that the payload fits.
Bytes frame(std::uint8_t code, std::span<const std::uint8_t> payload);

// Cuts one byte stream into frames. The code byte is not looked at; a Decoder judges it.
class Splitter {
 public:
  struct Cut {
    // Whole frames, oldest first, each a copy of its own.
    std::vector<Bytes> frames;
    // The violation that stopped the cutting ("oversize"); the frames before it still count.
    std::optional<base::Error> error;
  };

  Splitter() = default;

  // Appends the bytes and cuts off every whole frame now present. A head announcing more than
  // kMaxPayload fails as soon as its five bytes are in. After a failure the Splitter is not
  // used again.
  Cut Push(std::span<const std::uint8_t> bytes);
  Cut Push(std::string_view bytes) {
    return Push(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }

  // Bytes held towards the next frame.
  std::size_t Buffered() const { return buf_.size(); }

 private:
  Bytes buf_;
};

inline Splitter NewSplitter() { return Splitter(); }

// The frames of one picture message: "video" (kind session or direct, from the device) or
// "frame" (kind helper, from the helper). One frame when it fits, else a sequence of chunk
// frames to be sent in order with no other frame between them. "wrong_sender" for any other
// message or sender; "value" for a timestamp above kMaxTimestamp or data that is empty or
// larger than kMaxPictureData.
base::Result<std::vector<Bytes>> EncodeMedia(Kind kind, Sender sender, std::string_view name,
                                             std::uint64_t timestamp, bool key,
                                             std::span<const std::uint8_t> data);

}  // namespace velmora::screenproto
