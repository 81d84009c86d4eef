#include "screen-helper/src/wire/wire.h"

#include <utility>

namespace velmora::helper::wire {
namespace {

using screenproto::Kind;
using screenproto::Sender;

WireViolation WordOf(const base::Error& err) {
  // Every refusal of the codec carries a word; anything else would be a fault of ours.
  return screenproto::WordOf(err).value_or(std::string(screenproto::kBadJSON));
}

// A builder's message; a writer's refusal gives an empty frame, which the builders' fixed
// messages never meet.
WireFrame Build(std::string_view name, const Fields& fields) {
  auto frame = MessageWriter::Write(name, fields);
  return frame ? std::move(*frame) : WireFrame();
}

}  // namespace

std::optional<std::string_view> WireMessage::text(std::string_view name) const {
  const std::string* value = message_.Text(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(*value);
}

FrameReader::Pushed FrameReader::Push(std::span<const uint8_t> bytes) {
  screenproto::Splitter::Cut cut = splitter_.Push(bytes);
  Pushed pushed{.frames = std::move(cut.frames), .violation = std::nullopt};
  if (cut.error) pushed.violation = WordOf(*cut.error);
  return pushed;
}

std::expected<WireMessage, WireViolation> MessageParser::Parse(std::span<const uint8_t> frame) {
  auto decoded = decoder_.Push(frame);
  if (!decoded) return std::unexpected(WordOf(decoded.error()));
  // Only chunk frames give no message, and the connector may send none.
  if (!decoded->has_value()) return std::unexpected(WireViolation(screenproto::kWrongSender));
  return WireMessage(std::move(**decoded));
}

std::expected<WireFrame, WireViolation> MessageWriter::Write(std::string_view name,
                                                             const Fields& fields) {
  auto frame = screenproto::Encode(Kind::kHelper, Sender::kHelper, name, fields);
  if (!frame) return std::unexpected(WordOf(frame.error()));
  return std::move(*frame);
}

std::expected<std::vector<WireFrame>, WireViolation> FrameWriter::WriteFrame(
    uint64_t timestamp_us, bool key, std::span<const uint8_t> data) {
  auto frames =
      screenproto::EncodeMedia(Kind::kHelper, Sender::kHelper, "frame", timestamp_us, key, data);
  if (!frames) return std::unexpected(WordOf(frames.error()));
  return std::move(*frames);
}

WireFrame helloFrame() { return Build("hello", {{"protocol", int64_t{1}}}); }

WireFrame infoFrame(std::string_view codec, uint32_t width, uint32_t height, uint32_t dpr) {
  return Build("info", {{"codec", std::string(codec)},
                        {"width", int64_t{width}},
                        {"height", int64_t{height}},
                        {"dpr", int64_t{dpr}}});
}

WireFrame stateFrame(std::string_view state) {
  return Build("state", {{"state", std::string(state)}});
}

WireFrame errorFrame(std::string_view word) {
  return Build("error", {{"word", std::string(word)}});
}

}  // namespace velmora::helper::wire
