#include "internal/tunnel/messages.h"

#include <gtest/gtest.h>

#include <set>

namespace velmora::tunnel {
namespace {

const std::string kStream = "s_AAAAAAAAAAAAAAAAAAAAAw";
const std::string kNonce = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

std::string Open(const std::string& extra) {
  return R"({"t":"open","stream_id":")" + kStream + R"(","nonce":")" + kNonce +
         R"(","request_id":"r-1")" + extra + "}";
}

// The violation word of a refused message, or "" when it parses.
std::string Word(std::string_view message) {
  const auto got = parseServerMessage(message);
  if (got) return "";
  const auto* v = base::As<errViolation>(got.error());
  EXPECT_NE(v, nullptr) << got.error().Message();
  if (v == nullptr) return "?";
  EXPECT_EQ(got.error().Message(), "protocol violation: " + v->detail);
  return v->detail;
}

TEST(ParseServerMessage, ViolationTable) {
  std::string viewer64;
  for (int i = 0; i < 64; ++i) viewer64 += "\xD0\x96";  // Cyrillic letters: 64 characters
  const struct {
    std::string message;
    std::string word;
  } cases[] = {
      // ping
      {R"({"t":"ping","id":"abc"})", ""},
      {R"({"t":"ping","id":"0123456789abcdef"})", ""},
      {R"({"t":"ping","id":"0123456789abcdefg"})", "value"},
      {R"({"t":"ping","id":"ABC"})", "value"},
      {R"({"t":"ping","id":""})", "value"},
      {R"({"t":"ping","id":7})", "value"},
      {R"({"t":"ping","id":null})", "value"},
      {R"({"t":"ping","id":{"a":"b"}})", "value"},
      {R"({"t":"ping","id":["a"]})", "value"},
      {R"({"t":"ping"})", "fields"},
      {R"({"t":"ping","id":"a","x":"y"})", "fields"},
      {R"({"t":"ping","id":"a","id":"b"})", "duplicate_field"},
      {R"({"t":"ping","\u0069d":"a","id":"b"})", "duplicate_field"},  // after unescaping
      {R"({"t":"ping","id":"a"} {})", "text_after_object"},
      {R"({"t":"ping","id":"a"}x)", "text_after_object"},
      {std::string("{\"t\":\"ping\",\"id\":\"a\"}\0", 22), "text_after_object"},
      {std::string("{\"t\":\"ping\",\"id\":\"a\"}\0junk", 26), "text_after_object"},
      {std::string("{\"t\":\"ping\",\0\"id\":\"a\"}", 22), "invalid_json"},
      {"{\"t\":\"ping\",\"id\":\"a\"}  \n", ""},
      // shape
      {"[1]", "not_an_object"},
      {"\"ping\"", "not_an_object"},
      {"7", "not_an_object"},
      {"", "invalid_json"},
      {"\xEF\xBB\xBF{\"t\":\"ping\",\"id\":\"a\"}", "invalid_json"},  // a byte order mark
      {R"({"t":)", "invalid_json"},
      {R"({"t":"ping","id":"a",})", "invalid_json"},
      {R"({"t":"ping" "id":"a"})", "invalid_json"},
      {R"({"t":"ping","id":"a")", "invalid_json"},
      {R"({"id":"a"})", "unknown_type"},
      {R"({"t":"hello"})", "unknown_type"},
      {R"({"T":"ping","id":"a"})", "unknown_type"},
      {R"({})", "unknown_type"},
      // the first broken step decides: a duplicate before a bad type
      {R"({"t":"nope","t":"ping"})", "duplicate_field"},
      {R"({"t":"nope","x":1})", "value"},
      // open
      {Open(""), ""},
      {Open(R"(,"kind":"screen/1","viewer":"Ana <ops> & co")"), ""},
      {Open(R"(,"viewer":")" + viewer64 + "\""), ""},
      {Open(R"(,"viewer":")" + viewer64 + "\xD0\x96\""), "value"},
      {Open(R"(,"viewer":"a\u0007b")"), "value"},
      {Open(R"(,"viewer":"a\u202eb")"), "value"},
      {Open(R"(,"viewer":"")"), "value"},
      {Open(R"(,"kind":"")"), "value"},
      {Open(R"(,"kind":"vnc")"), "value"},
      {Open(R"(,"extra":"x")"), "fields"},
      {R"({"t":"open","stream_id":")" + kStream + R"(","nonce":")" + kNonce + R"("})", "fields"},
      {R"({"t":"open","stream_id":")" + kStream + R"(","nonce":")" + kNonce +
           R"(","request_id":")" + std::string(65, 'r') + R"("})",
       "value"},
      {R"({"t":"open","stream_id":")" + kStream + R"(","nonce":")" + kNonce +
           R"(","request_id":")" + std::string(64, 'r') + R"("})",
       ""},
      {R"({"t":"open","stream_id":")" + kStream + R"(","nonce":")" + kNonce.substr(0, 42) +
           R"(B","request_id":"r"})",
       "value"},
      {R"({"t":"open","stream_id":"s_AAAAAAAAAAAAAAAAAAAAAB","nonce":")" + kNonce +
           R"(","request_id":"r"})",
       "value"},
      // bye, end, keep
      {R"({"t":"bye","reason":"shutdown"})", ""},
      {R"({"t":"bye","reason":"update_needed"})", ""},
      {R"({"t":"bye","reason":"gone"})", "value"},
      {R"({"t":"bye","reason":"shutdown","stream_id":")" + kStream + "\"}", "fields"},
      {R"({"t":"end","stream_id":")" + kStream + R"(","reason":"lease"})", ""},
      {R"({"t":"end","stream_id":")" + kStream + R"(","reason":"left"})", ""},
      {R"({"t":"end","stream_id":")" + kStream + R"(","reason":"gone"})", "value"},
      {R"({"t":"end","stream_id":"x","reason":"left"})", "value"},
      {R"({"t":"end","stream_id":")" + kStream + "\"}", "fields"},
      {R"({"t":"keep","stream_id":")" + kStream + "\"}", ""},
      {R"({"t":"keep","stream_id":""})", "value"},
  };
  for (const auto& c : cases) EXPECT_EQ(Word(c.message), c.word) << c.message;
}

TEST(ParseServerMessage, SizeIsCheckedBeforeParsing) {
  // Padding with blanks keeps the message valid but for its size.
  const std::string base = R"({"t":"ping","id":"a"})";
  EXPECT_EQ(Word(base + std::string(kMaxServerMessage - base.size(), ' ')), "");
  EXPECT_EQ(Word(base + std::string(kMaxServerMessage + 1 - base.size(), ' ')), "frame_too_large");
  EXPECT_EQ(Word(std::string(kMaxServerMessage + 1, '[')), "frame_too_large");
}

TEST(ParseServerMessage, KeepsTheFieldsOfItsType) {
  const auto open = parseServerMessage(Open(R"(,"kind":"screen/1","viewer":"Ana")"));
  ASSERT_TRUE(open.has_value());
  EXPECT_EQ(open->T, "open");
  EXPECT_EQ(open->StreamID, kStream);
  EXPECT_EQ(open->Nonce, kNonce);
  EXPECT_EQ(open->RequestID, "r-1");
  EXPECT_EQ(open->Kind, "screen/1");
  EXPECT_EQ(open->Viewer, "Ana");
  EXPECT_EQ(open->ID, "");
  EXPECT_EQ(open->Reason, "");

  const auto end =
      parseServerMessage(R"({"reason":"stale","t":"end","stream_id":")" + kStream + "\"}");
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->Reason, "stale");
  EXPECT_EQ(end->StreamID, kStream);
  EXPECT_EQ(end->Kind, "");
}

TEST(Encode, ExactBytes) {
  EXPECT_EQ(encode(Hello{.Version = "1.75.0", .OS = "windows 11 Pro", .Screen = "down"}),
            R"({"t":"hello","protocol":1,"version":"1.75.0","os":"windows 11 Pro",)"
            R"("screen":"down","paused":false})");
  EXPECT_EQ(encode(Status{.Screen = "up", .Paused = true}),
            R"({"t":"status","screen":"up","paused":true})");
  EXPECT_EQ(encode(Pong{.ID = "a1"}), R"({"t":"pong","id":"a1"})");
  EXPECT_EQ(encode(Refuse{.StreamID = kStream, .Reason = "busy"}),
            R"({"t":"refuse","stream_id":")" + kStream + R"(","reason":"busy"})");
  EXPECT_EQ(encode(Ended{.StreamID = kStream}),
            R"({"t":"ended","stream_id":")" + kStream + R"("})");
  EXPECT_EQ(encode(Path{.StreamID = kStream, .Op = "direct", .Token = "tok"}),
            R"({"t":"path","stream_id":")" + kStream + R"(","op":"direct","token":"tok"})");
  EXPECT_EQ(encode(Live{.StreamID = kStream, .Token = "tok"}),
            R"({"t":"live","stream_id":")" + kStream + R"(","token":"tok"})");
}

TEST(Encode, EscapesJSONButNotHTML) {
  EXPECT_EQ(encode(Hello{.Version = "1.75.0", .OS = "a<b>&\"c\\\n\x01", .Screen = "up"}),
            R"({"t":"hello","protocol":1,"version":"1.75.0","os":"a<b>&\"c\\\n\u0001",)"
            R"("screen":"up","paused":false})");
  // Invalid UTF-8 cannot reach the server as it is.
  EXPECT_EQ(encode(Pong{.ID = "<\xFF>"}), R"({"t":"pong","id":"<\ufffd>"})");
}

TEST(ReadyFrame, ByProtocol) {
  EXPECT_EQ(readyMediaFrame(), R"({"t":"ready","protocol":"screen/1"})");
  const base::Secret password("p&<\"w");
  const struct {
    std::string protocol;
    std::string want;
  } cases[] = {
      {"own", R"({"t":"ready","protocol":"screen/1"})"},
      {"vnc", R"({"t":"ready","password":"p&<\"w"})"},
      {"", R"({"t":"ready","password":"p&<\"w"})"},
      {"rdp", R"({"t":"ready","password":"p&<\"w","protocol":"rdp","username":"ann"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readyFrame(c.protocol, password, "ann").View(), c.want) << c.protocol;
  }
  EXPECT_EQ(readyFrame("vnc", base::Secret(), "").View(), R"({"t":"ready","password":""})");
}

TEST(NewInstanceID, FreshAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string id = newInstanceID();
    EXPECT_EQ(id.size(), 22u);
    EXPECT_EQ(
        id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos)
        << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 8u);
}

}  // namespace
}  // namespace velmora::tunnel
