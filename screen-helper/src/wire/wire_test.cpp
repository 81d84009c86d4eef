#include "screen-helper/src/wire/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/screenproto/frame.h"
#include "internal/screenproto/message.h"
#include "internal/screenproto/testcases.h"

namespace velmora::helper::wire {
namespace {

WireFrame Frame(uint8_t type, std::string_view payload) {
  WireFrame frame{type};
  const auto length = static_cast<uint32_t>(payload.size());
  for (int shift = 24; shift >= 0; shift -= 8)
    frame.push_back(static_cast<uint8_t>(length >> shift));
  frame.insert(frame.end(), payload.begin(), payload.end());
  return frame;
}

WireFrame Hello() { return Frame(0x80, R"({"protocol":1})"); }

// A connector's frame, whether the helper reads it after a hello, and the word it gives (empty:
// accepted). The same table runs through the helper's parser and through the connector's own
// decoder of the helper kind reading the device, so the two ends cannot drift apart.
struct ParseCase {
  std::string name;
  WireFrame frame;
  bool after_hello;
  std::string word;
};

std::vector<ParseCase> ParseCases() {
  const std::string text4097(4097, 'a');
  return {
      {"short frame", {0x80, 0, 0, 0}, false, "bad_length"},
      {"length beyond declared",
       [] {
         auto f = Frame(0x82, "{}");
         f.push_back(' ');
         return f;
       }(),
       true, "bad_length"},
      {"declared oversize", {0x82, 0x00, 0x00, 0x7f, 0xfc}, true, "oversize"},
      {"unknown 0x8A", Frame(0x8a, "{}"), true, "unknown_type"},
      {"unknown 0x31", Frame(0x31, "{}"), true, "unknown_type"},
      {"chunk from connector", Frame(0x30, "\x01x"), true, "wrong_sender"},
      {"helper hello from connector", Frame(0xa0, R"({"protocol":1})"), false, "wrong_sender"},
      {"helper error from connector", Frame(0xa5, R"({"word":"failed"})"), true, "wrong_sender"},
      {"hello", Hello(), false, ""},
      {"second hello", Hello(), true, "second_hello"},
      {"second hello protocol 2", Frame(0x80, R"({"protocol":2})"), true, "value"},
      {"key before hello", Frame(0x85, R"({"keysym":97,"down":true})"), false, "before_hello"},
      {"bad json before hello wins", Frame(0x85, R"({"keysym":97)"), false, "bad_json"},
      {"keyframe empty payload", Frame(0x82, ""), true, "bad_json"},
      {"keyframe {}", Frame(0x82, "{}"), true, ""},
      {"keyframe with field", Frame(0x82, R"({"x":1})"), true, "unknown_field"},
      {"stop", Frame(0x87, " {} \r\n"), true, ""},
      {"duplicate", Frame(0x80, R"({"protocol":1,"protocol":1})"), false, "duplicate_field"},
      {"duplicate escaped", Frame(0x80, R"({"protocol":1,"\u0070rotocol":1})"), false,
       "duplicate_field"},
      {"missing", Frame(0x83, "{}"), true, "missing_field"},
      {"pointer x 1.0", Frame(0x84, R"({"x":1.0,"y":0,"buttons":0,"wheel":0})"), true,
       "wrong_type"},
      {"pointer x 1e3", Frame(0x84, R"({"x":1e3,"y":0,"buttons":0,"wheel":0})"), true,
       "wrong_type"},
      {"pointer x text", Frame(0x84, R"({"x":"1","y":0,"buttons":0,"wheel":0})"), true,
       "wrong_type"},
      {"pointer x 8192", Frame(0x84, R"({"x":8192,"y":0,"buttons":0,"wheel":0})"), true, "value"},
      {"pointer x -1", Frame(0x84, R"({"x":-1,"y":0,"buttons":0,"wheel":0})"), true, "value"},
      {"pointer x 30 digits",
       Frame(0x84, R"({"x":123456789012345678901234567890,"y":0,"buttons":0,"wheel":0})"), true,
       "value"},
      {"pointer wheel -9", Frame(0x84, R"({"x":1,"y":2,"buttons":31,"wheel":-9})"), true, "value"},
      {"pointer", Frame(0x84, R"({"wheel":-8,"y":8191,"x":0,"buttons":31})"), true, ""},
      {"key 0", Frame(0x85, R"({"keysym":0,"down":true})"), true, "value"},
      {"key max", Frame(0x85, R"({"keysym":4294967295,"down":false})"), true, ""},
      {"key down as number", Frame(0x85, R"({"keysym":5,"down":1})"), true, "wrong_type"},
      {"start codec case",
       Frame(0x81,
             R"({"codec":"AVC1.42E01F","max_width":1,"max_height":1,"fps":1,"bitrate_kbps":100})"),
       true, "value"},
      {"start vp8",
       Frame(0x81,
             R"({"codec":"vp8","max_width":8192,"max_height":8192,"fps":60,"bitrate_kbps":50000})"),
       true, ""},
      {"start fps 61",
       Frame(0x81, R"({"codec":"vp8","max_width":1,"max_height":1,"fps":61,"bitrate_kbps":100})"),
       true, "value"},
      {"clipboard 4097 bytes", Frame(0x86, R"({"text":")" + text4097 + R"("})"), true, "value"},
      {"clipboard empty", Frame(0x86, R"({"text":""})"), true, "value"},
      {"clipboard NUL", Frame(0x86, R"({"text":"a\u0000"})"), true, "value"},
      {"clipboard escape char", Frame(0x86, R"({"text":"a\u001b"})"), true, "value"},
      {"clipboard tab lf cr", Frame(0x86, R"({"text":"a\tb\nc\r"})"), true, ""},
      {"lone high surrogate", Frame(0x86, R"({"text":"\ud800"})"), true, "bad_json"},
      {"lone low surrogate", Frame(0x86, R"({"text":"\udc00"})"), true, "bad_json"},
      {"surrogate pair", Frame(0x86, R"({"text":"\ud83d\ude00"})"), true, ""},
      {"byte order mark", Frame(0x82, "\xEF\xBB\xBF{}"), true, "bad_json"},
      {"invalid utf-8", Frame(0x86, "{\"text\":\"\xff\"}"), true, "bad_json"},
      {"text after object", Frame(0x82, "{} x"), true, "bad_json"},
      {"array", Frame(0x82, "[]"), true, "bad_json"},
  };
}

TEST(MessageParserTest, GivesTheConnectorLibrarysWordForEveryFrame) {
  for (const ParseCase& c : ParseCases()) {
    SCOPED_TRACE(c.name);
    MessageParser parser;
    screenproto::Decoder connector_rules(screenproto::Kind::kHelper, screenproto::Sender::kDevice);
    if (c.after_hello) {
      ASSERT_TRUE(parser.Parse(Hello()));
      ASSERT_TRUE(connector_rules.Push(Hello()));
    }
    auto parsed = parser.Parse(c.frame);
    auto reference = connector_rules.Push(c.frame);
    const std::string word = parsed ? "" : parsed.error();
    EXPECT_EQ(word, c.word);
    const std::string reference_word =
        reference ? "" : screenproto::WordOf(reference.error()).value_or("not a word");
    EXPECT_EQ(reference_word, word);
  }
}

// The connector library's own table: every case of the helper kind read from the connector.
TEST(MessageParserTest, AgreesWithTheConnectorLibrarysTableOfCases) {
  int cases = 0;
  for (const auto& c : screenproto::testcases::DecoderCases()) {
    if (c.kind != screenproto::Kind::kHelper || c.from != screenproto::Sender::kDevice) continue;
    SCOPED_TRACE(c.name);
    ++cases;
    MessageParser parser;
    for (std::size_t i = 0; i + 1 < c.frames.size(); ++i) {
      ASSERT_TRUE(parser.Parse(c.frames[i]));
    }
    auto parsed = parser.Parse(c.frames.back());
    EXPECT_EQ(parsed ? "" : parsed.error(), c.word);
    if (parsed && !c.message.empty()) {
      EXPECT_EQ(parsed->Name(), c.message);
    }
  }
  EXPECT_GT(cases, 0);
}

TEST(MessageParserTest, ARefusedFrameChangesNothingAndFieldsReadByType) {
  MessageParser parser;
  EXPECT_EQ(parser.Parse(Frame(0x80, R"({"protocol":2})")).error(), "value");
  // The refused hello did not count.
  EXPECT_EQ(parser.Parse(Frame(0x88, "{}")).error(), "before_hello");
  ASSERT_TRUE(parser.Parse(Hello()));
  auto key = parser.Parse(Frame(0x85, R"({"keysym":4294967295,"down":true})"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Name(), "key");
  EXPECT_EQ(key->integer("keysym"), 4294967295);
  EXPECT_EQ(key->boolean("down"), true);
  EXPECT_EQ(key->boolean("keysym"), std::nullopt);
  EXPECT_EQ(key->text("down"), std::nullopt);
  auto start = parser.Parse(Frame(
      0x81,
      R"({"codec":"avc1.640028","max_width":1920,"max_height":1080,"fps":30,"bitrate_kbps":4000})"));
  ASSERT_TRUE(start);
  EXPECT_EQ(start->text("codec"), "avc1.640028");
  EXPECT_EQ(start->integer("fps"), 30);
  EXPECT_EQ(start->integer("absent"), std::nullopt);
}

TEST(FrameReaderTest, CutsWholeFramesKeepsTheRestAndStopsAtAnOversizeHeader) {
  FrameReader reader;
  const WireFrame first = Hello();
  const WireFrame second = Frame(0x82, "{}");
  EXPECT_TRUE(reader.Push(std::span(first).first(4)).frames.empty());
  WireFrame rest(first.begin() + 4, first.end());
  rest.insert(rest.end(), second.begin(), second.end());
  rest.push_back(0x87);  // the start of a third
  auto pushed = reader.Push(rest);
  EXPECT_EQ(pushed.frames, (std::vector<WireFrame>{first, second}));
  EXPECT_FALSE(pushed.violation);
  const WireFrame third_rest{0, 0, 0, 2, '{', '}'};
  EXPECT_EQ(reader.Push(third_rest).frames, std::vector<WireFrame>{Frame(0x87, "{}")});

  FrameReader oversize;
  WireFrame bytes = Hello();
  const WireFrame head{0x84, 0x00, 0x00, 0x7f, 0xfc};  // declares 32764 bytes
  bytes.insert(bytes.end(), head.begin(), head.end());
  auto refused = oversize.Push(bytes);
  EXPECT_EQ(refused.frames, std::vector<WireFrame>{Hello()});
  EXPECT_EQ(refused.violation, "oversize");
}

TEST(WriterTest, BuildsTheHelpersMessagesByteForByte) {
  EXPECT_EQ(helloFrame(), Frame(0xa0, R"({"protocol":1})"));
  EXPECT_EQ(helloFrame().size(), 19u);
  EXPECT_EQ(infoFrame("avc1.42E01F", 1920, 1080, 100),
            Frame(0xa1, R"({"codec":"avc1.42E01F","dpr":100,"height":1080,"width":1920})"));
  EXPECT_EQ(stateFrame("live"), Frame(0xa4, R"({"state":"live"})"));
  EXPECT_EQ(errorFrame("no_encoder"), Frame(0xa5, R"({"word":"no_encoder"})"));
  EXPECT_EQ(MessageWriter::Write("frame", {}).error(), "wrong_sender");
  EXPECT_EQ(MessageWriter::Write("chunk", {}).error(), "wrong_sender");
  EXPECT_EQ(MessageWriter::Write("start", {}).error(), "wrong_sender");
  EXPECT_EQ(MessageWriter::Write("clipboard", {{"text", std::string(40000, 'a')}}).error(),
            "oversize");
  // The helper's clipboard row, not the connector's.
  EXPECT_EQ(MessageWriter::Write("clipboard", {{"text", std::string("<&>")}}).value(),
            Frame(0xa3, R"({"text":"<&>"})"));
}

TEST(WriterTest, CutsLargePicturesIntoChunksTheConnectorReadsBack) {
  struct Case {
    std::size_t data;
    std::vector<std::size_t> frame_sizes;
  };
  const std::vector<Case> cases = {
      {32754, {32768}},
      {32755, {32768, 5 + 1 + 7}},
      {65524 - 14, {32768, 32768}},
      {40000, {32768, 5 + 1 + 7252}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::vector<uint8_t> data(c.data);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
    auto frames = FrameWriter::WriteFrame(123456, true, data);
    ASSERT_TRUE(frames);
    std::vector<std::size_t> sizes;
    for (const WireFrame& f : *frames) sizes.push_back(f.size());
    EXPECT_EQ(sizes, c.frame_sizes);
    if (frames->size() > 1) {
      EXPECT_EQ(frames->back()[5], 1);
      EXPECT_EQ(frames->front()[5], 0);
    }
    // The connector's reader of the helper puts the picture back together.
    screenproto::Decoder connector(screenproto::Kind::kHelper, screenproto::Sender::kHelper);
    ASSERT_TRUE(connector.Push(helloFrame()));
    std::optional<screenproto::Message> picture;
    for (const WireFrame& f : *frames) {
      auto decoded = connector.Push(f);
      ASSERT_TRUE(decoded) << decoded.error().Message();
      if (decoded->has_value()) picture = std::move(**decoded);
    }
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->Int("timestamp_us"), 123456);
    EXPECT_EQ(picture->Bool("key"), true);
    EXPECT_TRUE(std::ranges::equal(picture->Data(), data));
  }
  EXPECT_EQ(FrameWriter::WriteFrame(0, false, {}).error(), "value");
  EXPECT_EQ(FrameWriter::WriteFrame(0, false, std::vector<uint8_t>(4194305)).error(), "value");
  EXPECT_TRUE(FrameWriter::WriteFrame(0, false, std::vector<uint8_t>(4194304)));
  const std::vector<uint8_t> one{1};
  EXPECT_EQ(FrameWriter::WriteFrame(uint64_t{1} << 53, false, one).error(), "value");
  EXPECT_TRUE(FrameWriter::WriteFrame((uint64_t{1} << 53) - 1, false, one));
}

}  // namespace
}  // namespace velmora::helper::wire
