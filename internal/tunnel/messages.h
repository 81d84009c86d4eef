// The messages of the control connection, the first frame of each stream, and the instance id.
//
// Everything the server sends passes parseServerMessage before anything acts on it; a broken
// message is named by one violation word.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/secret.h"

namespace velmora::tunnel {

// The largest server message read; a larger one is "frame_too_large" before any parsing.
inline constexpr std::size_t kMaxServerMessage = 4096;

// Violation words.
inline constexpr std::string_view kFrameTooLarge = "frame_too_large";
inline constexpr std::string_view kInvalidJSON = "invalid_json";
inline constexpr std::string_view kNotAnObject = "not_an_object";
inline constexpr std::string_view kDuplicateField = "duplicate_field";
inline constexpr std::string_view kBadValue = "value";
inline constexpr std::string_view kTextAfterObject = "text_after_object";
inline constexpr std::string_view kUnknownType = "unknown_type";
inline constexpr std::string_view kBadFields = "fields";
inline constexpr std::string_view kBinaryFrame = "binary_frame";
inline constexpr std::string_view kTooManyOpens = "too_many_opens";

// A protocol violation by the server; carried as the payload of the error that violation() makes.
struct errViolation {
  std::string detail;
};
// "protocol violation: <word>", with errViolation{word} reachable through base::As.
base::Error violation(std::string_view word);

// A checked server message; keys the message did not carry are empty.
struct serverMsg {
  std::string T;
  std::string ID;
  std::string StreamID;
  std::string Nonce;
  std::string RequestID;
  std::string Kind;
  std::string Viewer;
  std::string Reason;
};

// The five types the server may send.
inline constexpr std::string_view kPing = "ping";
inline constexpr std::string_view kOpen = "open";
inline constexpr std::string_view kBye = "bye";
inline constexpr std::string_view kEnd = "end";
inline constexpr std::string_view kKeep = "keep";

// The only kind an "open" may name; without one the stream is a VNC stream.
inline constexpr std::string_view kKindScreen = "screen/1";

base::Result<serverMsg> parseServerMessage(std::string_view message);

// Messages from the connector. Every key is always written, in the order of the fields.
inline constexpr std::string_view kScreenUp = "up";
inline constexpr std::string_view kScreenDown = "down";

struct Hello {
  std::string Version;
  std::string OS;
  std::string Screen;  // "up" or "down"
  bool Paused = false;
};
struct Status {
  std::string Screen;
  bool Paused = false;
};
struct Pong {
  std::string ID;
};
inline constexpr std::string_view kRefusePaused = "paused";
inline constexpr std::string_view kRefuseNotChosen = "not_chosen";
inline constexpr std::string_view kRefuseScreenDown = "screen_down";
inline constexpr std::string_view kRefuseBusy = "busy";
struct Refuse {
  std::string StreamID;
  std::string Reason;
};
struct Ended {
  std::string StreamID;
};
inline constexpr std::string_view kPathRelay = "relay";
inline constexpr std::string_view kPathDirect = "direct";
struct Path {
  std::string StreamID;
  std::string Op;  // "relay" or "direct"
  std::string Token;
};
struct Live {
  std::string StreamID;
  std::string Token;
};

// Compact JSON, no HTML escaping, no final newline: exactly the bytes of one text message.
std::string encode(const Hello& m);
std::string encode(const Status& m);
std::string encode(const Pong& m);
std::string encode(const Refuse& m);
std::string encode(const Ended& m);
std::string encode(const Path& m);
std::string encode(const Live& m);

// The "ready" frame of a stream by the screen's protocol: "own" the screen/1 form, "rdp" the form
// with a user name, anything else the VNC form with the password (empty when there is none). The
// frame may hold the password, so it comes as a Secret.
base::Secret readyFrame(std::string_view protocol, const base::Secret& password,
                        std::string_view username);
std::string readyMediaFrame();

// 16 bytes of the secure random source as 22 characters of unpadded base64url. A failing random
// source ends the program.
std::string newInstanceID();

}  // namespace velmora::tunnel
