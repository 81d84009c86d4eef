// The decoder from raw frames: the table of cases, then what the table does not show (the
// typed fields, the state a violation leaves).
#include <gtest/gtest.h>

#include <set>

#include "internal/screenproto/message.h"
#include "internal/screenproto/testcases.h"

namespace velmora::screenproto {
namespace {

using testcases::DecoderCases;
using testcases::J;

TEST(Decoder, Table) {
  for (const testcases::DecoderCase& c : DecoderCases()) {
    SCOPED_TRACE(c.name);
    Decoder decoder(c.kind, c.from);
    for (std::size_t i = 0; i + 1 < c.frames.size(); ++i) {
      const auto got = decoder.Push(c.frames[i]);
      ASSERT_TRUE(got.has_value()) << "frame " << i << ": " << got.error().Message();
    }
    const auto got = decoder.Push(c.frames.back());
    if (!c.word.empty()) {
      ASSERT_FALSE(got.has_value()) << "accepted as " << (*got ? (*got)->Name : "nothing");
      EXPECT_EQ(WordOf(got.error()), c.word);
      EXPECT_EQ(got.error().Message(), "screen/1: " + c.word);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->has_value() ? (*got)->Name : "", c.message);
  }
}

TEST(Decoder, TableHasEveryWord) {
  const std::set<std::string> words = {
      "bad_length",    "chunk_order",   "unknown_type", "wrong_sender",   "wrong_carrier",
      "oversize",      "chunk_flags",   "chunk_type",   "chunk_overflow", "chunk_size",
      "value",         "video_flags",   "timestamp",    "bad_json",       "duplicate_field",
      "unknown_field", "missing_field", "wrong_type",   "after_ended",    "second_hello",
      "before_hello",  "not_live",      "limit"};
  std::set<std::string> seen;
  for (const testcases::DecoderCase& c : DecoderCases()) {
    if (!c.word.empty()) seen.insert(c.word);
  }
  EXPECT_EQ(seen, words);
}

TEST(Decoder, FieldsAreTyped) {
  Decoder decoder(Kind::kSession, Sender::kViewer);
  const auto hello = decoder.Push(
      J(0x02, R"({"protocol":1,"codecs":"vp8,avc1.42E01F","session":"abcdefghijklmnopqrstuv"})"));
  ASSERT_TRUE(hello.has_value() && hello->has_value());
  EXPECT_EQ((*hello)->Fields, (FieldMap{{"protocol", std::int64_t{1}},
                                        {"codecs", std::string("vp8,avc1.42E01F")},
                                        {"session", std::string("abcdefghijklmnopqrstuv")}}));
  const auto key = decoder.Push(J(0x21, R"({"keysym":4294967295,"down":false})"));
  ASSERT_TRUE(key.has_value() && key->has_value());
  EXPECT_EQ((*key)->Int("keysym"), 4294967295);
  EXPECT_EQ((*key)->Bool("down"), false);
  EXPECT_EQ((*key)->Text("down"), nullptr);
  EXPECT_TRUE((*key)->Data().empty());
  const auto text = decoder.Push(J(0x12, R"({"text":"a\u00e9\ud83d\ude00<&>"})"));
  ASSERT_TRUE(text.has_value() && text->has_value());
  EXPECT_EQ(*(*text)->Text("text"), "a\xC3\xA9\xF0\x9F\x98\x80<&>");
}

TEST(Decoder, EndedStaysEnded) {
  Decoder decoder(Kind::kHelper, Sender::kHelper);
  ASSERT_TRUE(decoder.Push(J(0xA0, R"({"protocol":1})")).has_value());
  EXPECT_FALSE(decoder.ended());
  ASSERT_TRUE(decoder.Push(J(0xA5, R"({"word":"no_encoder"})")).has_value());
  EXPECT_TRUE(decoder.ended());
  for (int i = 0; i < 2; ++i) {
    const auto again = decoder.Push(J(0xA5, R"({"word":"failed"})"));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(WordOf(again.error()), "after_ended");
  }
}

TEST(Decoder, WordOfOtherErrors) {
  EXPECT_EQ(WordOf(base::Error("screen/1: value")), std::nullopt);
  const base::Error wrapped = base::Error::Wrap("read the helper", violation(kLimit));
  EXPECT_EQ(WordOf(wrapped), "limit");
  EXPECT_EQ(wrapped.Message(), "read the helper: screen/1: limit");
}

}  // namespace
}  // namespace velmora::screenproto
