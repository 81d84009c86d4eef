#include "internal/screenproto/testcases.h"

#include <cstdint>
#include <string>
#include <utility>

namespace velmora::screenproto::testcases {
namespace {

constexpr Kind S = Kind::kSession;
constexpr Kind D = Kind::kDirect;
constexpr Kind H = Kind::kHelper;
constexpr Sender kDev = Sender::kDevice;
constexpr Sender kView = Sender::kViewer;
constexpr Sender kHelp = Sender::kHelper;

Bytes Head(std::uint8_t code, std::uint32_t length) {
  return {code, static_cast<std::uint8_t>(length >> 24), static_cast<std::uint8_t>(length >> 16),
          static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes Fill(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0x5A);
  return bytes;
}

// A binary picture payload.
Bytes Pic(std::uint64_t timestamp, std::uint8_t flags, std::size_t data) {
  Bytes out;
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(timestamp >> (8 * i)));
  out.push_back(flags);
  return Fill(std::move(out), 9 + data);
}

// A chunk frame with its last flag and piece.
Bytes Chunk(std::uint8_t last, const Bytes& piece) {
  return frame(kChunkCode, Cat(Bytes{last}, piece));
}

const Bytes kViewerHello = J(0x02, R"({"protocol":1,"codecs":"avc1.42E01F","session":""})");
const Bytes kDeviceHello =
    J(0x01, R"({"clipboard":true,"codec":"avc1.42E01F","dpr":100,"height":1080,"keys":true,)"
            R"("pointer":true,"protocol":1,"session":"abcdefghijklmnopqrstuv","width":1920})");
const Bytes kHelperHello = J(0xA0, R"({"protocol":1})");
const Bytes kHelperDeviceHello = J(0x80, R"({"protocol":1})");
const Bytes kPointer = J(0x20, R"({"x":10,"y":20,"buttons":1,"wheel":0})");

std::string ViewerHello(std::string_view members) {
  return R"({"protocol":1,"codecs":"avc1.42E01F","session":"")" + std::string(members) + "}";
}

Bytes Candidate(std::string_view address) {
  return J(0x17, R"({"kind":"candidate","data":"candidate:1 1 udp 2122260223 )" +
                     std::string(address) + R"( 54321 typ host"})");
}

std::vector<DecoderCase> Build() {
  std::vector<DecoderCase> t;
  const auto add = [&](std::string name, Kind kind, Sender from, std::vector<Bytes> frames,
                       std::string word, std::string message = {}) {
    t.push_back(
        {std::move(name), kind, from, std::move(frames), std::move(word), std::move(message)});
  };
  const auto ok = [&](std::string name, Kind kind, Sender from, std::vector<Bytes> frames,
                      std::string message) {
    add(std::move(name), kind, from, std::move(frames), "", std::move(message));
  };
  // A viewer's relay stream as the connector reads it, after the viewer's hello.
  const auto viewer = [&](std::string name, Bytes last, std::string word,
                          std::string message = {}) {
    add(std::move(name), S, kView, {kViewerHello, std::move(last)}, std::move(word),
        std::move(message));
  };
  const auto hello = [&](std::string name, std::string_view json, std::string word) {
    add(std::move(name), S, kView, {J(0x02, json)}, std::move(word),
        word.empty() ? "viewer_hello" : "");
  };

  // The order of the conversation.
  add("pointer before hello", S, kView, {kPointer}, "before_hello");
  ok("viewer hello", S, kView, {kViewerHello}, "viewer_hello");
  viewer("second hello", kViewerHello, "second_hello");
  viewer("session hello from the viewer", kDeviceHello, "wrong_sender");
  viewer("code missing from the table", J(0x40, "{}"), "unknown_type");
  viewer("helper code on a session stream", kHelperHello, "unknown_type");
  viewer("pointer", kPointer, "", "pointer");
  viewer("video from the viewer", frame(0x10, Pic(1, 1, 4)), "wrong_sender");
  viewer("chunk from the viewer", Chunk(1, frame(0x10, Pic(1, 1, 4))), "wrong_sender");
  add("malformed before hello gives its content word", S, kView, {J(0x20, R"({"x":1})")},
      "missing_field");
  add("device state paused first", S, kDev, {J(0x11, R"({"state":"paused"})")}, "before_hello");
  ok("device refuses before greeting", S, kDev, {J(0x11, R"({"state":"ended","reason":"stale"})")},
     "state");
  add("anything after ended", S, kDev,
      {J(0x11, R"({"state":"ended","reason":"stale"})"), kDeviceHello}, "after_ended");
  add("viewer state ended is no exception", S, kView,
      {J(0x11, R"({"state":"ended","reason":"left"})")}, "wrong_sender");
  add("after ended on the relay too", D, kDev,
      {kDeviceHello, J(0x11, R"({"state":"ended","reason":"error"})"), kDeviceHello},
      "after_ended");

  // Frame checks.
  viewer("frame of four bytes", Bytes{0x20, 0, 0, 0}, "bad_length");
  viewer("frame shorter than its length", Cat(Head(0x20, 10), Bytes{'{', '}'}), "bad_length");
  viewer("frame longer than its length", Cat(Head(0x14, 2), Bytes{'{', '}', ' '}), "bad_length");
  viewer("length above the limit", Fill(Head(0x12, 32764), 32769), "oversize");

  // Hello fields.
  hello("codec list of one", ViewerHello(""), "");
  hello(
      "codec list of three",
      R"({"protocol":1,"codecs":"vp8,avc1.640028,avc1.42E01F","session":"abcdefghijklmnopqrstuv"})",
      "");
  hello("codec named twice", R"({"protocol":1,"codecs":"vp8,vp8","session":""})", "value");
  hello("codec outside the three", R"({"protocol":1,"codecs":"av01","session":""})", "value");
  hello("codec list ending in a comma", R"({"protocol":1,"codecs":"vp8,","session":""})", "value");
  hello("empty codec list", R"({"protocol":1,"codecs":"","session":""})", "value");
  hello("codec in other case", R"({"protocol":1,"codecs":"AVC1.42E01F","session":""})", "value");
  hello("protocol 2", R"({"protocol":2,"codecs":"vp8","session":""})", "value");
  hello("protocol 1.0", R"({"protocol":1.0,"codecs":"vp8","session":""})", "wrong_type");
  hello("protocol 1e0", R"({"protocol":1e0,"codecs":"vp8","session":""})", "wrong_type");
  hello("protocol as text", R"({"protocol":"1","codecs":"vp8","session":""})", "wrong_type");
  hello("protocol null", R"({"protocol":null,"codecs":"vp8","session":""})", "wrong_type");
  hello("protocol -0", R"({"protocol":-0,"codecs":"vp8","session":""})", "value");
  hello("protocol beyond 64 bits",
        R"({"protocol":18446744073709551617,"codecs":"vp8","session":""})", "value");
  hello("protocol with a leading zero", R"({"protocol":01,"codecs":"vp8","session":""})",
        "bad_json");
  hello("extra member", ViewerHello(R"(,"extra":1)"), "unknown_field");
  hello("no session member", R"({"protocol":1,"codecs":"vp8"})", "missing_field");
  hello("session twice", ViewerHello(R"(,"session":"")"), "duplicate_field");
  hello("session twice, once escaped", ViewerHello(R"(,"sess\u0069on":"")"), "duplicate_field");
  hello("session token too short", R"({"protocol":1,"codecs":"vp8","session":"abc"})", "value");
  hello("session token with a dot",
        R"({"protocol":1,"codecs":"vp8","session":"abcdefghijklmnopqrstu."})", "value");
  hello("unknown before missing", R"({"codecs":"vp8","session":"","x":1})", "unknown_field");
  hello("missing before wrong type", R"({"protocol":"1","session":""})", "missing_field");
  hello("wrong type before value", R"({"protocol":2,"codecs":1,"session":""})", "wrong_type");

  // The strict reading of a payload.
  hello("byte order mark", "\xEF\xBB\xBF" + ViewerHello(""), "bad_json");
  hello("two objects", ViewerHello("") + "{}", "bad_json");
  hello("white space around", " \n" + ViewerHello("") + "\t ", "");
  hello("array", "[1]", "bad_json");
  hello("empty payload", "", "bad_json");
  hello("invalid UTF-8",
        R"({"protocol":1,"codecs":"vp8","session":"",")"
        "\xC3\x28"
        R"(":1})",
        "bad_json");
  hello("duplicate after a syntax fault", R"({"session":"","session":"")", "bad_json");
  viewer("lone high surrogate", J(0x12, R"({"text":"a\ud800b"})"), "bad_json");
  viewer("lone low surrogate", J(0x12, R"({"text":"a\udc00"})"), "bad_json");
  viewer("high surrogate then a letter escape", J(0x12, R"({"text":"\ud800\u0041"})"), "bad_json");
  viewer("surrogate pair", J(0x12, R"({"text":"\ud83d\ude00"})"), "", "clipboard");
  viewer("escaped backslash before u", J(0x12, R"({"text":"\\ud800"})"), "", "clipboard");
  viewer("nested object as a known field", J(0x12, R"({"text":{"a":1}})"), "wrong_type");
  viewer("array as a known field", J(0x12, R"({"text":["a"]})"), "wrong_type");

  // Text rules.
  viewer("text with an escaped U+0000", J(0x12, R"({"text":"a\u0000b"})"), "value");
  viewer("text with a tab and a line feed", J(0x12, R"({"text":"a\tb\nc\r"})"), "", "clipboard");
  viewer("text with another control character", J(0x12, R"({"text":"a\u0001"})"), "value");
  viewer("empty text", J(0x12, R"({"text":""})"), "value");
  viewer("text of 4096 bytes", J(0x12, R"({"text":")" + std::string(4096, 'x') + "\"}"), "",
         "clipboard");
  viewer("text of 4097 bytes", J(0x12, R"({"text":")" + std::string(4097, 'x') + "\"}"), "value");
  viewer("text <>& and U+2028", J(0x12, "{\"text\":\"<a>&\xE2\x80\xA8\"}"), "", "clipboard");

  // Field rules of the other viewer messages.
  viewer("stats counter 2^53 - 1",
         J(0x16, R"({"frames":9007199254740991,"dropped":0,"bytes_relay":0,"bytes_direct":0})"), "",
         "stats");
  viewer("stats counter 2^53",
         J(0x16, R"({"frames":9007199254740992,"dropped":0,"bytes_relay":0,"bytes_direct":0})"),
         "value");
  viewer("stats counter negative",
         J(0x16, R"({"frames":-1,"dropped":0,"bytes_relay":0,"bytes_direct":0})"), "value");
  viewer("wheel -9", J(0x20, R"({"x":0,"y":0,"buttons":0,"wheel":-9})"), "value");
  viewer("wheel -8", J(0x20, R"({"x":8191,"y":8191,"buttons":31,"wheel":-8})"), "", "pointer");
  viewer("x 8192", J(0x20, R"({"x":8192,"y":0,"buttons":0,"wheel":0})"), "value");
  viewer("buttons as a boolean", J(0x20, R"({"x":0,"y":0,"buttons":true,"wheel":0})"),
         "wrong_type");
  viewer("keysym 0", J(0x21, R"({"keysym":0,"down":true})"), "value");
  viewer("keysym 4294967295", J(0x21, R"({"keysym":4294967295,"down":false})"), "", "key");
  viewer("keysym 4294967296", J(0x21, R"({"keysym":4294967296,"down":false})"), "value");
  viewer("down as a number", J(0x21, R"({"keysym":65,"down":1})"), "wrong_type");
  viewer("want", J(0x22, R"({"max_width":1920,"max_height":1080,"keyframe":true})"), "", "want");
  viewer("want without keyframe", J(0x22, R"({"max_width":1920,"max_height":1080})"),
         "missing_field");
  viewer("ping", J(0x14, R"({"id":"0a9z"})"), "", "ping");
  viewer("ping id in capitals", J(0x14, R"({"id":"ABC"})"), "value");
  viewer("ping id of 17", J(0x14, R"({"id":"0123456789abcdefg"})"), "value");
  viewer("pong empty id", J(0x15, R"({"id":""})"), "value");
  viewer("path", J(0x13, R"({"op":"direct_ready"})"), "", "path");
  viewer("path with another op", J(0x13, R"({"op":"use_both"})"), "value");
  viewer("viewer clipboard is never not live", J(0x12, R"({"text":"x"})"), "", "clipboard");

  // Signalling.
  add("signal on the data channel before hello", D, kView,
      {J(0x17, R"({"kind":"offer","data":"v=0"})")}, "wrong_carrier");
  add("signal on the data channel", D, kView,
      {kViewerHello, J(0x17, R"({"kind":"offer","data":"v=0"})")}, "wrong_carrier");
  ok("pointer on the data channel", D, kView, {kViewerHello, kPointer}, "pointer");
  viewer("offer from the viewer", J(0x17, R"({"kind":"offer","data":"v=0\r\n"})"), "", "signal");
  viewer("answer from the viewer", J(0x17, R"({"kind":"answer","data":"v=0"})"), "wrong_sender");
  add("offer from the device", S, kDev, {kDeviceHello, J(0x17, R"({"kind":"offer","data":"v=0"})")},
      "wrong_sender");
  ok("answer from the device", S, kDev,
     {kDeviceHello, J(0x17, R"({"kind":"answer","data":"v=0"})")}, "signal");
  viewer("signal data with U+0000", J(0x17, R"({"kind":"offer","data":"\u0000"})"), "value");
  viewer("candidate 192.168.1.20", Candidate("192.168.1.20"), "", "signal");
  viewer("candidate 10.1.2.3", Candidate("10.1.2.3"), "", "signal");
  viewer("candidate 172.31.255.1", Candidate("172.31.255.1"), "", "signal");
  viewer("candidate 169.254.7.7", Candidate("169.254.7.7"), "", "signal");
  viewer("candidate fe80::1", Candidate("fe80::1"), "", "signal");
  viewer("candidate fd00::5", Candidate("fd00::5"), "", "signal");
  viewer("candidate mapped 192.168.0.1", Candidate("::ffff:192.168.0.1"), "", "signal");
  viewer("candidate name.local", Candidate("0b1f2a3c-aaaa.local"), "", "signal");
  viewer("candidate 8.8.8.8", Candidate("8.8.8.8"), "value");
  viewer("candidate 172.32.0.1", Candidate("172.32.0.1"), "value");
  viewer("candidate 2001:db8::1", Candidate("2001:db8::1"), "value");
  viewer("candidate mapped 8.8.8.8", Candidate("::ffff:8.8.8.8"), "value");
  viewer("candidate bare .local", Candidate(".local"), "value");
  viewer("candidate host name", Candidate("example.com"), "value");
  viewer("candidate of four parts",
         J(0x17, R"({"kind":"candidate","data":"candidate:1 1 udp 2122260223"})"), "value");
  viewer("candidate without its prefix",
         J(0x17, R"({"kind":"candidate","data":"a=candidate:1 1 udp 1 10.0.0.1 1 typ host"})"),
         "value");
  {
    std::vector<Bytes> frames = {kViewerHello};
    for (int i = 0; i < 32; ++i) frames.push_back(Candidate("10.0.0.1"));
    ok("32 candidates", S, kView, frames, "signal");
    frames.push_back(Candidate("10.0.0.2"));
    add("33 candidates", S, kView, std::move(frames), "limit");
  }

  // The device's state and clipboard, as a viewer reads them.
  add("state live with a reason", S, kDev,
      {kDeviceHello, J(0x11, R"({"state":"live","reason":"left"})")}, "unknown_field");
  add("state ended without a reason", S, kDev, {kDeviceHello, J(0x11, R"({"state":"ended"})")},
      "missing_field");
  add("reason with a state that is not a text", S, kDev,
      {kDeviceHello, J(0x11, R"({"state":1,"reason":"left"})")}, "unknown_field");
  add("device clipboard before live", S, kDev, {kDeviceHello, J(0x12, R"({"text":"x"})")},
      "not_live");
  ok("device clipboard while live", S, kDev,
     {kDeviceHello, J(0x11, R"({"state":"live"})"), J(0x12, R"({"text":"x"})")}, "clipboard");
  add("device clipboard while paused", S, kDev,
      {kDeviceHello, J(0x11, R"({"state":"live"})"), J(0x11, R"({"state":"paused"})"),
       J(0x12, R"({"text":"x"})")},
      "not_live");
  add("pointer from the device", S, kDev, {kDeviceHello, kPointer}, "wrong_sender");
  add("session hello with a bad token", S, kDev,
      {J(0x01, R"({"clipboard":true,"codec":"vp8","dpr":100,"height":1,"keys":true,)"
               R"("pointer":true,"protocol":1,"session":"","width":1})")},
      "value");
  add("session hello with dpr 401", S, kDev,
      {J(0x01, R"({"clipboard":true,"codec":"vp8","dpr":401,"height":1,"keys":true,)"
               R"("pointer":true,"protocol":1,"session":"abcdefghijklmnopqrstuv","width":1})")},
      "value");

  // Pictures.
  const auto device = [&](std::string name, std::vector<Bytes> frames, std::string word,
                          std::string message = {}) {
    frames.insert(frames.begin(), kDeviceHello);
    add(std::move(name), S, kDev, std::move(frames), std::move(word), std::move(message));
  };
  device("video", {frame(0x10, Pic(0, 1, 1))}, "", "video");
  device("video at the last timestamp", {frame(0x10, Pic(9007199254740991, 0, 3))}, "", "video");
  device("video of 9 bytes", {frame(0x10, Pic(0, 1, 0))}, "value");
  device("video flags 2", {frame(0x10, Pic(0, 2, 1))}, "video_flags");
  device("video timestamp 2^53", {frame(0x10, Pic(9007199254740992, 0, 1))}, "timestamp");
  device("video flags checked before timestamp", {frame(0x10, Pic(~0ULL, 3, 1))}, "video_flags");
  add("video before hello", S, kDev, {frame(0x10, Pic(0, 1, 1))}, "before_hello");
  add("malformed video before hello", S, kDev, {frame(0x10, Pic(0, 1, 0))}, "value");

  // Chunks.
  device("one last chunk with a small picture", {Chunk(1, frame(0x10, Pic(5, 1, 100)))}, "",
         "video");
  {
    // A picture of 32755 bytes: an inner frame of 32769, pieces of 32762 and 7.
    const Bytes inner = Cat(Head(0x10, 9 + 32755), Pic(7, 0, 32755));
    const Bytes first = Chunk(0, Bytes(inner.begin(), inner.begin() + 32762));
    const Bytes second = Chunk(1, Bytes(inner.begin() + 32762, inner.end()));
    device("first of two chunks", {first}, "", "");
    device("two chunks", {first, second}, "", "video");
    device("video between two chunks", {first, frame(0x10, Pic(0, 1, 1))}, "chunk_order");
    device("hello between two chunks", {first, kDeviceHello}, "chunk_order");
    device("a last piece going past the frame",
           {first, Chunk(1, Fill(Bytes(inner.begin() + 32762, inner.end()), 8))}, "chunk_overflow");
    device("a last piece leaving the frame short",
           {first, Chunk(1, Bytes(inner.begin() + 32762, inner.end() - 1))}, "bad_length");
    device("a middle piece leaving the frame open",
           {first, Chunk(0, Bytes(inner.begin() + 32762, inner.end() - 1))}, "chunk_size");
    add("chunks before hello", S, kDev, {first, second}, "before_hello");
  }
  device("chunk of a JSON message", {Chunk(1, J(0x11, R"({"state":"live"})"))}, "chunk_type");
  device("chunk of the helper's picture", {Chunk(1, frame(0xA2, Pic(0, 1, 1)))}, "chunk_type");
  device("inner length 4194314", {Chunk(0, Fill(Head(0x10, 4194314), 32762))}, "oversize");
  device("inner length 4194313", {Chunk(0, Fill(Head(0x10, 4194313), 32762))}, "", "");
  device("middle piece of 32761", {Chunk(0, Fill(Head(0x10, 40000), 32761))}, "chunk_size");
  device("pieces past the announced size", {Chunk(0, Fill(Head(0x10, 100), 32762))},
         "chunk_overflow");
  device("last chunk leaving the frame short", {Chunk(1, Fill(Head(0x10, 100), 55))}, "bad_length");
  device("last chunk before the head is in", {Chunk(1, Bytes{0x10, 0, 0})}, "bad_length");
  device("chunk flag 2", {Chunk(2, Bytes{0x10})}, "chunk_flags");
  device("chunk of the flag alone", {Chunk(1, Bytes{})}, "bad_length");
  device("chunk with an empty payload", {frame(kChunkCode, Bytes{})}, "bad_length");
  device("chunk length above the limit", {Fill(Head(kChunkCode, 32764), 32769)}, "oversize");
  device("picture checks after reassembly", {Chunk(1, frame(0x10, Pic(0, 2, 1)))}, "video_flags");

  // The helper kind, as the connector reads the screen helper.
  const auto helper = [&](std::string name, std::vector<Bytes> frames, std::string word,
                          std::string message = {}) {
    frames.insert(frames.begin(), kHelperHello);
    add(std::move(name), H, kHelp, std::move(frames), std::move(word), std::move(message));
  };
  ok("helper hello", H, kHelp, {kHelperHello}, "hello");
  add("connector's hello from the helper", H, kHelp, {kHelperDeviceHello}, "wrong_sender");
  add("helper info before hello", H, kHelp,
      {J(0xA1, R"({"codec":"vp8","width":1,"height":1,"dpr":100})")}, "before_hello");
  helper("info", {J(0xA1, R"({"codec":"avc1.640028","width":1920,"height":1080,"dpr":150})")}, "",
         "info");
  helper("clipboard while live", {J(0xA4, R"({"state":"live"})"), J(0xA3, R"({"text":"x"})")}, "",
         "clipboard");
  helper("clipboard while paused", {J(0xA4, R"({"state":"paused"})"), J(0xA3, R"({"text":"x"})")},
         "not_live");
  helper("clipboard before any state", {J(0xA3, R"({"text":"x"})")}, "not_live");
  helper("helper state ended", {J(0xA4, R"({"state":"ended"})")}, "value");
  helper("error ends", {J(0xA5, R"({"word":"denied"})")}, "", "error");
  helper("after error", {J(0xA5, R"({"word":"denied"})"), J(0xA4, R"({"state":"live"})")},
         "after_ended");
  helper("malformed after error", {J(0xA5, R"({"word":"failed"})"), J(0xA4, "{}")},
         "missing_field");
  helper("frame", {frame(0xA2, Pic(1, 1, 10))}, "", "frame");
  helper("session video on the helper pipe", {frame(0x10, Pic(1, 1, 10))}, "unknown_type");
  helper("helper chunk", {Chunk(1, frame(0xA2, Pic(1, 0, 10)))}, "", "frame");
  helper("session picture in helper chunks", {Chunk(1, frame(0x10, Pic(1, 0, 10)))}, "chunk_type");
  helper("start from the helper",
         {J(0x81, R"({"codec":"vp8","max_width":1,"max_height":1,"fps":1,"bitrate_kbps":100})")},
         "wrong_sender");
  const auto connector = [&](std::string name, std::vector<Bytes> frames, std::string word,
                             std::string message = {}) {
    frames.insert(frames.begin(), kHelperDeviceHello);
    add(std::move(name), H, kDev, std::move(frames), std::move(word), std::move(message));
  };
  connector("start",
            {J(0x81, R"({"codec":"avc1.42E01F","max_width":8192,"max_height":1,"fps":60,)"
                     R"("bitrate_kbps":50000})")},
            "", "start");
  connector("start at 61 fps",
            {J(0x81, R"({"codec":"avc1.42E01F","max_width":1,"max_height":1,"fps":61,)"
                     R"("bitrate_kbps":100})")},
            "value");
  connector("bitrate 99", {J(0x83, R"({"bitrate_kbps":99})")}, "value");
  connector("keyframe", {J(0x82, "{}")}, "", "keyframe");
  connector("keyframe with a member", {J(0x82, R"({"now":true})")}, "unknown_field");
  connector("stop", {J(0x87, "{}")}, "", "stop");
  connector("connector clipboard before live", {J(0x86, R"({"text":"x"})")}, "", "clipboard");
  connector("helper state from the connector", {J(0xA4, R"({"state":"live"})")}, "wrong_sender");
  connector("chunk from the connector", {Chunk(1, frame(0xA2, Pic(1, 0, 10)))}, "wrong_sender");
  connector("pointer", {J(0x84, R"({"x":1,"y":2,"buttons":0,"wheel":8})")}, "", "pointer");
  return t;
}

}  // namespace

Bytes J(std::uint8_t code, std::string_view json) {
  return frame(code, std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
}

const std::vector<DecoderCase>& DecoderCases() {
  static const std::vector<DecoderCase> cases = Build();
  return cases;
}

}  // namespace velmora::screenproto::testcases
