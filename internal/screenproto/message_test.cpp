// Writing JSON messages, and every JSON message of the table through Encode and a Decoder.
#include "internal/screenproto/message.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/screenproto/table.h"

namespace velmora::screenproto {
namespace {

std::string Text(const Bytes& f) { return std::string(f.begin() + 5, f.end()); }

TEST(Encode, PicksTheRowBySender) {
  struct Case {
    Kind kind;
    Sender sender;
    std::string_view name;
    int code;  // -1: "wrong_sender"
  };
  const Case cases[] = {
      {Kind::kHelper, Sender::kDevice, "hello", 0x80},
      {Kind::kHelper, Sender::kHelper, "hello", 0xA0},
      {Kind::kHelper, Sender::kDevice, "clipboard", 0x86},
      {Kind::kHelper, Sender::kHelper, "clipboard", 0xA3},
      {Kind::kSession, Sender::kDevice, "hello", 0x01},
      {Kind::kDirect, Sender::kViewer, "viewer_hello", 0x02},
      {Kind::kDirect, Sender::kViewer, "signal", 0x17},
      {Kind::kSession, Sender::kViewer, "hello", -1},
      {Kind::kSession, Sender::kDevice, "pointer", -1},
      {Kind::kSession, Sender::kDevice, "video", -1},
      {Kind::kSession, Sender::kDevice, "chunk", -1},
      {Kind::kHelper, Sender::kHelper, "frame", -1},
      {Kind::kHelper, Sender::kHelper, "chunk", -1},
      {Kind::kHelper, Sender::kHelper, "start", -1},
      {Kind::kHelper, Sender::kViewer, "hello", -1},
      {Kind::kSession, Sender::kDevice, "nothing", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << KindName(c.kind) << " " << SenderName(c.sender) << " " << c.name);
    const auto f = Encode(c.kind, c.sender, c.name, {});
    if (c.code < 0) {
      ASSERT_FALSE(f.has_value());
      EXPECT_EQ(WordOf(f.error()), "wrong_sender");
    } else {
      ASSERT_TRUE(f.has_value());
      EXPECT_EQ((*f)[0], c.code);
      EXPECT_EQ(Text(*f), "{}");
    }
  }
}

TEST(Encode, CompactSortedAndUnescaped) {
  const auto f = Encode(Kind::kSession, Sender::kViewer, "stats",
                        {{"frames", std::int64_t{9007199254740991}},
                         {"dropped", std::int64_t{-1}},
                         {"bytes_relay", std::int64_t{0}},
                         {"bytes_direct", true},
                         {"\xC3\xA9", std::string("<a> & \"b\"\n\x01\xE2\x80\xA8")},
                         {"z", std::string()}});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ((*f)[0], 0x16);
  EXPECT_EQ(Text(*f),
            R"({"bytes_direct":true,"bytes_relay":0,"dropped":-1,"frames":9007199254740991,)"
            R"("z":"","é":"<a> & \"b\"\n\u0001)"
            "\xE2\x80\xA8\"}");
}

TEST(Encode, Oversize) {
  // {"text":"..."} is the text and 11 bytes.
  const auto fits =
      Encode(Kind::kHelper, Sender::kDevice, "clipboard", {{"text", std::string(32752, 'x')}});
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->size(), 32768u);
  const auto over =
      Encode(Kind::kHelper, Sender::kDevice, "clipboard", {{"text", std::string(32753, 'x')}});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(WordOf(over.error()), "oversize");
  // What counts is the written form: each tab takes two bytes.
  const auto escaped =
      Encode(Kind::kHelper, Sender::kDevice, "clipboard", {{"text", std::string(16377, '\t')}});
  ASSERT_FALSE(escaped.has_value());
  EXPECT_EQ(WordOf(escaped.error()), "oversize");
}

// A value that passes the field's rule, for a message that follows the rules.
FieldValue Valid(const msgSpec& row, const field& f) {
  switch (f.kind) {
    case FieldKind::kInteger:
      return f.hi;
    case FieldKind::kBoolean:
      return true;
    case FieldKind::kEnumeration:
      return std::string(f.words.back());
    case FieldKind::kText:
      return std::string("line\tone\r\nline <two> & \xC3\xA9\xF0\x9F\x98\x80 \"q\" \\");
    case FieldKind::kSignalData:
      return std::string(row.name == "signal" ? "candidate:0 1 UDP 2122 fe80::1 5000 typ host"
                                              : "data");
    case FieldKind::kId:
      return std::string("0123456789abcdef");
    case FieldKind::kSessionToken:
      return std::string("AZaz09_-AZaz09_-AZaz09");
    case FieldKind::kOptionalSessionToken:
      return std::string();
    case FieldKind::kCodecList:
      return std::string("vp8,avc1.640028,avc1.42E01F");
  }
  return {};
}

FieldMap ValidFields(const msgSpec& row) {
  FieldMap fields;
  for (const field& f : row.fields) fields.emplace(std::string(f.name), Valid(row, f));
  return fields;
}

TEST(Encode, EveryJsonMessageReadsBack) {
  int checked = 0;
  for (const msgSpec& row : messageTable()) {
    if (row.binary || row.code == kChunkCode) continue;
    const std::vector<Kind> kinds = row.kind == Kind::kHelper
                                        ? std::vector<Kind>{Kind::kHelper}
                                        : std::vector<Kind>{Kind::kSession, Kind::kDirect};
    for (const Kind kind : kinds) {
      if (kind == Kind::kDirect && row.name == "signal") continue;
      for (const Sender sender : row.froms) {
        SCOPED_TRACE(testing::Message()
                     << KindName(kind) << " " << SenderName(sender) << " " << row.name);
        Decoder decoder(kind, sender);
        // Greet first (the sender's hello row), and go live for a screen side's clipboard.
        if (!row.hello) {
          const msgSpec* hello = nullptr;
          for (const msgSpec& r : messageTable()) {
            if (r.hello && r.kind == row.kind && r.sentBy(sender)) hello = &r;
          }
          ASSERT_NE(hello, nullptr);
          const auto greeting = Encode(kind, sender, hello->name, ValidFields(*hello));
          ASSERT_TRUE(greeting.has_value());
          ASSERT_TRUE(decoder.Push(*greeting).has_value());
        }
        const bool screen =
            kind == Kind::kHelper ? sender == Sender::kHelper : sender == Sender::kDevice;
        if (row.name == "clipboard" && screen) {
          const auto live = Encode(kind, sender, "state", {{"state", std::string("live")}});
          ASSERT_TRUE(live.has_value());
          ASSERT_TRUE(decoder.Push(*live).has_value());
        }
        const FieldMap fields = ValidFields(row);
        const auto f = Encode(kind, sender, row.name, fields);
        ASSERT_TRUE(f.has_value());
        EXPECT_EQ((*f)[0], row.code);
        const auto message = decoder.Push(*f);
        ASSERT_TRUE(message.has_value()) << message.error().Message();
        ASSERT_TRUE(message->has_value());
        EXPECT_EQ((*message)->Name, row.name);
        EXPECT_EQ((*message)->Fields, fields);
        ++checked;
      }
    }
  }
  EXPECT_EQ(checked, 49);  // 18 session, 16 direct, 15 helper
}

}  // namespace
}  // namespace velmora::screenproto
