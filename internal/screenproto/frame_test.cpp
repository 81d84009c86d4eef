// Cutting a byte stream into frames, and the frames of a picture.
#include "internal/screenproto/frame.h"

#include <gtest/gtest.h>

namespace velmora::screenproto {
namespace {

Bytes Frame(std::uint8_t code, std::size_t payload) {
  Bytes body(payload);
  for (std::size_t i = 0; i < payload; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + code);
  return frame(code, body);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::uint32_t LengthOf(const Bytes& f) {
  return (std::uint32_t{f[1]} << 24) | (std::uint32_t{f[2]} << 16) | (std::uint32_t{f[3]} << 8) |
         f[4];
}

TEST(Splitter, OneByteAtATime) {
  const Bytes a = Frame(0x20, 0);
  const Bytes b = Frame(0x12, 300);
  const Bytes stream = Cat({a, b});
  Splitter splitter;
  std::vector<std::pair<std::size_t, Bytes>> got;  // (index of the byte that completed it, frame)
  for (std::size_t i = 0; i < stream.size(); ++i) {
    auto cut = splitter.Push(std::span(stream).subspan(i, 1));
    ASSERT_FALSE(cut.error.has_value());
    for (Bytes& f : cut.frames) got.emplace_back(i, std::move(f));
  }
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, a.size() - 1);
  EXPECT_EQ(got[0].second, a);
  EXPECT_EQ(got[1].first, stream.size() - 1);
  EXPECT_EQ(got[1].second, b);
}

TEST(Splitter, OversizeAsSoonAsTheHeadIsIn) {
  const Bytes head = {0x12, 0, 0, 0x7F, 0xFC};  // 32764
  Splitter splitter;
  EXPECT_FALSE(splitter.Push(std::span(head).first(4)).error.has_value());
  const auto cut = splitter.Push(std::span(head).subspan(4));
  ASSERT_TRUE(cut.error.has_value());
  EXPECT_EQ(WordOf(*cut.error), "oversize");
  EXPECT_EQ(cut.error->Message(), "screen/1: oversize");
}

TEST(Splitter, LargestFrameWaitsForItsPayload) {
  const Bytes largest = Frame(0x12, 32763);
  Splitter splitter;
  auto cut = splitter.Push(std::span(largest).first(32767));
  EXPECT_TRUE(cut.frames.empty());
  EXPECT_FALSE(cut.error.has_value());
  cut = splitter.Push(std::span(largest).subspan(32767));
  ASSERT_EQ(cut.frames.size(), 1u);
  EXPECT_EQ(cut.frames[0].size(), 32768u);
  EXPECT_EQ(cut.frames[0], largest);
}

TEST(Splitter, WholeFramesAndTheStartOfTheNext) {
  const Bytes a = Frame(0x14, 10);
  const Bytes b = Frame(0x15, 20);
  const Bytes c = Frame(0x16, 30);
  Splitter splitter;
  const Bytes first = Cat({a, b, Bytes{c[0]}});
  auto cut = splitter.Push(first);
  ASSERT_EQ(cut.frames.size(), 2u);
  EXPECT_EQ(cut.frames[0], a);
  EXPECT_EQ(cut.frames[1], b);
  EXPECT_EQ(splitter.Buffered(), 1u);
  cut = splitter.Push(std::span(c).subspan(1));
  ASSERT_EQ(cut.frames.size(), 1u);
  EXPECT_EQ(cut.frames[0], c);
  EXPECT_EQ(splitter.Buffered(), 0u);
}

TEST(Splitter, FramesBeforeAViolationComeWithIt) {
  const Bytes a = Frame(0x14, 10);
  const Bytes b = Frame(0x15, 0);
  const Bytes bad = {0x12, 0, 0, 0x9C, 0x40};  // 40000
  Splitter splitter;
  const auto cut = splitter.Push(Cat({a, b, bad}));
  ASSERT_EQ(cut.frames.size(), 2u);
  EXPECT_EQ(cut.frames[0], a);
  EXPECT_EQ(cut.frames[1], b);
  ASSERT_TRUE(cut.error.has_value());
  EXPECT_EQ(WordOf(*cut.error), "oversize");
}

TEST(Splitter, FinishesABufferedFrameThenCutsTheRest) {
  const Bytes a = Frame(0x20, 5000);
  const Bytes b = Frame(0x21, 7);
  const Bytes stream = Cat({a, b, b});
  Splitter splitter;
  EXPECT_TRUE(splitter.Push(std::span(stream).first(3)).frames.empty());
  const auto cut = splitter.Push(std::span(stream).subspan(3));
  ASSERT_EQ(cut.frames.size(), 3u);
  EXPECT_EQ(cut.frames[0], a);
  EXPECT_EQ(cut.frames[2], b);
}

TEST(EncodeMedia, OneFrameOrChunks) {
  struct Case {
    std::size_t data;
    std::vector<std::size_t> pieces;  // empty: one whole frame
  };
  const Case cases[] = {
      {1, {}},
      {32754, {}},
      {32755, {32762, 7}},
      {32762 * 2 - 14, {32762, 32762}},
      {32762 * 2 - 13, {32762, 32762, 1}},
      {4194304, {}},  // checked below: 129 chunks, the last of 782 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const Bytes data(c.data, 0xAB);
    const auto frames = EncodeMedia(Kind::kHelper, Sender::kHelper, "frame", 42, true, data);
    ASSERT_TRUE(frames.has_value());
    if (c.data == 4194304) {
      ASSERT_EQ(frames->size(), 129u);
      EXPECT_EQ(frames->back().size(), 5u + 1 + 782);
    } else if (c.pieces.empty()) {
      ASSERT_EQ(frames->size(), 1u);
      const Bytes& f = frames->front();
      EXPECT_EQ(f.size(), c.data + 14);
      EXPECT_EQ(f[0], 0xA2);
      EXPECT_EQ(LengthOf(f), c.data + 9);
      EXPECT_EQ(f[12], 42);  // the timestamp's low byte
      EXPECT_EQ(f[13], 1);   // key
      continue;
    } else {
      ASSERT_EQ(frames->size(), c.pieces.size());
    }
    for (std::size_t i = 0; i < frames->size(); ++i) {
      const Bytes& f = (*frames)[i];
      const bool last = i + 1 == frames->size();
      EXPECT_EQ(f[0], kChunkCode);
      EXPECT_EQ(LengthOf(f), f.size() - 5);
      EXPECT_EQ(f[5], last ? 1 : 0);
      if (!last) {
        EXPECT_EQ(f.size(), 32768u);
      }
      if (!c.pieces.empty()) {
        EXPECT_EQ(f.size() - 6, c.pieces[i]);
      }
    }
    // The first piece begins with the inner frame's head.
    const Bytes& first = frames->front();
    EXPECT_EQ(first[6], 0xA2);
    EXPECT_EQ(LengthOf(Bytes(first.begin() + 6, first.begin() + 11)), c.data + 9);
  }
}

TEST(EncodeMedia, Refusals) {
  const Bytes one = {1};
  struct Case {
    Kind kind;
    Sender sender;
    std::string_view name;
    std::uint64_t timestamp;
    std::size_t size;
    std::string_view word;
  };
  const Case cases[] = {
      {Kind::kSession, Sender::kDevice, "video", 0, 0, "value"},
      {Kind::kSession, Sender::kDevice, "video", 0, 4194305, "value"},
      {Kind::kDirect, Sender::kDevice, "video", std::uint64_t{1} << 53, 1, "value"},
      {Kind::kSession, Sender::kViewer, "video", 0, 1, "wrong_sender"},
      {Kind::kSession, Sender::kDevice, "frame", 0, 1, "wrong_sender"},
      {Kind::kHelper, Sender::kDevice, "frame", 0, 1, "wrong_sender"},
      {Kind::kHelper, Sender::kHelper, "video", 0, 1, "wrong_sender"},
      {Kind::kSession, Sender::kDevice, "hello", 0, 1, "wrong_sender"},
      // The sender is judged before the values.
      {Kind::kSession, Sender::kViewer, "video", 0, 0, "wrong_sender"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes data(c.size, 7);
    const auto frames = EncodeMedia(c.kind, c.sender, c.name, c.timestamp, false, data);
    ASSERT_FALSE(frames.has_value());
    EXPECT_EQ(WordOf(frames.error()), c.word);
  }
  EXPECT_TRUE(
      EncodeMedia(Kind::kDirect, Sender::kDevice, "video", kMaxTimestamp, false, one).has_value());
}

}  // namespace
}  // namespace velmora::screenproto
