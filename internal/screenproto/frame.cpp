#include "internal/screenproto/frame.h"

#include <algorithm>
#include <array>
#include <utility>

namespace velmora::screenproto {
namespace {

std::uint32_t ReadLength(const std::uint8_t* head) {
  return (std::uint32_t{head[1]} << 24) | (std::uint32_t{head[2]} << 16) |
         (std::uint32_t{head[3]} << 8) | std::uint32_t{head[4]};
}

void PutHead(std::uint8_t* out, std::uint8_t code, std::uint32_t length) {
  out[0] = code;
  out[1] = static_cast<std::uint8_t>(length >> 24);
  out[2] = static_cast<std::uint8_t>(length >> 16);
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
}

void AppendHead(Bytes& out, std::uint8_t code, std::uint32_t length) {
  std::uint8_t head[kHeadSize];
  PutHead(head, code, length);
  out.insert(out.end(), head, head + kHeadSize);
}

}  // namespace

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kSession:
      return "session";
    case Kind::kDirect:
      return "direct";
    case Kind::kHelper:
      return "helper";
  }
  return "?";
}

std::string_view SenderName(Sender sender) {
  switch (sender) {
    case Sender::kDevice:
      return "device";
    case Sender::kViewer:
      return "viewer";
    case Sender::kHelper:
      return "helper";
  }
  return "?";
}

base::Error violation(std::string_view word) {
  return base::Error::WithPayload("screen/1: " + std::string(word), Error{std::string(word)});
}

std::optional<std::string> WordOf(const base::Error& err) {
  if (const Error* v = base::As<Error>(err)) return v->Word;
  return std::nullopt;
}

// Frames are built by appending into reserved room: zero-filling first would touch every byte
// once more.
Bytes frame(std::uint8_t code, std::span<const std::uint8_t> payload) {
  Bytes out;
  out.reserve(kHeadSize + payload.size());
  AppendHead(out, code, static_cast<std::uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Every byte is copied once: a frame already begun in buf_ is finished from the input, whole
// frames are cut straight from the input, and only the tail waits in buf_.
Splitter::Cut Splitter::Push(std::span<const std::uint8_t> bytes) {
  Cut cut;
  const auto take = [&](std::size_t n) {
    const std::size_t count = std::min(n, bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    bytes = bytes.subspan(count);
  };
  if (!buf_.empty()) {
    if (buf_.size() < kHeadSize) take(kHeadSize - buf_.size());
    if (buf_.size() < kHeadSize) return cut;
    const std::uint32_t length = ReadLength(buf_.data());
    if (length > kMaxPayload) {
      cut.error = violation(kOversize);
      return cut;
    }
    const std::size_t whole = kHeadSize + length;
    buf_.reserve(whole);
    take(whole - buf_.size());
    if (buf_.size() < whole) return cut;
    cut.frames.push_back(std::exchange(buf_, Bytes()));
  }
  while (bytes.size() >= kHeadSize) {
    const std::uint32_t length = ReadLength(bytes.data());
    if (length > kMaxPayload) {
      cut.error = violation(kOversize);
      // Kept as the state at the failure; the Splitter is not used again.
      buf_.assign(bytes.begin(), bytes.end());
      return cut;
    }
    const std::size_t whole = kHeadSize + length;
    if (bytes.size() < whole) break;
    cut.frames.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole));
    bytes = bytes.subspan(whole);
  }
  if (!bytes.empty()) {
    if (bytes.size() >= kHeadSize) buf_.reserve(kHeadSize + ReadLength(bytes.data()));
    buf_.assign(bytes.begin(), bytes.end());
  }
  return cut;
}

base::Result<std::vector<Bytes>> EncodeMedia(Kind kind, Sender sender, std::string_view name,
                                             std::uint64_t timestamp, bool key,
                                             std::span<const std::uint8_t> data) {
  const bool video = name == "video" && (kind == Kind::kSession || kind == Kind::kDirect) &&
                     sender == Sender::kDevice;
  const bool helper_frame = name == "frame" && kind == Kind::kHelper && sender == Sender::kHelper;
  if (!video && !helper_frame) return base::Fail(violation(kWrongSender));
  if (timestamp > kMaxTimestamp || data.empty() || data.size() > kMaxPictureData) {
    return base::Fail(violation(kValue));
  }

  // The inner frame is its 14-byte head (code, length, timestamp, flags) followed by the data;
  // pieces are copied from the two parts without joining them first.
  std::array<std::uint8_t, kHeadSize + kPictureHead> head{};
  PutHead(head.data(), binaryCode(kind), static_cast<std::uint32_t>(kPictureHead + data.size()));
  for (int i = 0; i < 8; ++i) {
    head[kHeadSize + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(timestamp >> (56 - 8 * i));
  }
  head[kHeadSize + 8] = key ? 1 : 0;
  const std::size_t inner = head.size() + data.size();

  std::vector<Bytes> frames;
  if (inner <= kMaxFrame) {
    Bytes whole;
    whole.reserve(inner);
    whole.insert(whole.end(), head.begin(), head.end());
    whole.insert(whole.end(), data.begin(), data.end());
    frames.push_back(std::move(whole));
    return frames;
  }
  frames.reserve((inner + kChunkPiece - 1) / kChunkPiece);
  for (std::size_t at = 0; at < inner; at += kChunkPiece) {
    const std::size_t piece = std::min(kChunkPiece, inner - at);
    Bytes out;
    out.reserve(kHeadSize + 1 + piece);
    AppendHead(out, kChunkCode, static_cast<std::uint32_t>(piece + 1));
    out.push_back(at + piece == inner ? 1 : 0);
    // Only the first piece holds the inner head: every piece is longer than it.
    if (at == 0) out.insert(out.end(), head.begin(), head.end());
    const auto rest =
        at == 0 ? data.first(piece - head.size()) : data.subspan(at - head.size(), piece);
    out.insert(out.end(), rest.begin(), rest.end());
    frames.push_back(std::move(out));
  }
  return frames;
}

}  // namespace velmora::screenproto
