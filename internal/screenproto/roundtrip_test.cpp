// Round trips: what the encoders write, the splitter and the decoder give back unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "internal/screenproto/frame.h"
#include "internal/screenproto/message.h"

namespace velmora::screenproto {
namespace {

Bytes Picture(std::size_t size, std::uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes data(size);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  return data;
}

// A decoder of that kind reading that sender, past its hello.
Decoder Greeted(Kind kind, Sender from) {
  Decoder decoder(kind, from);
  const auto hello = kind == Kind::kHelper ? Encode(kind, from, "hello", {{"protocol", 1}})
                                           : Encode(kind, from, "hello",
                                                    {{"protocol", 1},
                                                     {"codec", "avc1.42E01F"},
                                                     {"width", 1920},
                                                     {"height", 1080},
                                                     {"dpr", 100},
                                                     {"pointer", true},
                                                     {"keys", true},
                                                     {"clipboard", false},
                                                     {"session", "abcdefghijklmnopqrstuv"}});
  EXPECT_TRUE(hello.has_value());
  EXPECT_TRUE(decoder.Push(*hello).has_value());
  return decoder;
}

TEST(RoundTrip, PictureThroughSplitterInRandomCuts) {
  struct Case {
    Kind kind;
    Sender sender;
    const char* name;
  };
  const Case cases[] = {{Kind::kSession, Sender::kDevice, "video"},
                        {Kind::kDirect, Sender::kDevice, "video"},
                        {Kind::kHelper, Sender::kHelper, "frame"}};
  const std::size_t sizes[] = {1, 32754, 32755, 32762, 65524, 65525, 4194304};
  std::mt19937 rng(7);
  for (const Case& c : cases) {
    for (const std::size_t size : sizes) {
      SCOPED_TRACE(testing::Message() << c.name << " " << size);
      const Bytes data = Picture(size, static_cast<std::uint32_t>(size));
      const std::uint64_t timestamp = kMaxTimestamp - size;
      auto frames = EncodeMedia(c.kind, c.sender, c.name, timestamp, size % 2 == 1, data);
      ASSERT_TRUE(frames.has_value());
      Bytes stream;
      for (const Bytes& f : *frames) stream.insert(stream.end(), f.begin(), f.end());

      Splitter splitter;
      Decoder decoder = Greeted(c.kind, c.sender);
      std::vector<Message> got;
      std::size_t pushed = 0;
      for (std::size_t at = 0; at < stream.size();) {
        const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + rng() % 70000);
        auto cut = splitter.Push(std::span(stream).subspan(at, n));
        ASSERT_FALSE(cut.error.has_value());
        for (Bytes& f : cut.frames) {
          auto message = decoder.Push(std::move(f));
          ++pushed;
          ASSERT_TRUE(message.has_value()) << message.error().Message();
          // Only the last frame of a picture gives it.
          ASSERT_EQ(message->has_value(), pushed == frames->size());
          if (*message) got.push_back(std::move(**message));
        }
        at += n;
      }
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got[0].Name, c.name);
      EXPECT_EQ(got[0].Int("timestamp_us"), static_cast<std::int64_t>(timestamp));
      EXPECT_EQ(got[0].Bool("key"), size % 2 == 1);
      EXPECT_TRUE(std::ranges::equal(got[0].Data(), data));
      EXPECT_EQ(splitter.Buffered(), 0u);
    }
  }
}

}  // namespace
}  // namespace velmora::screenproto
