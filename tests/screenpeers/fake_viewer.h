// A fake viewer: speaks the session kind of screen/1 from the viewer's side over any transport
// of byte messages (the fake link server's stream endpoint, or an in-memory carrier), and reads
// what the connector sends with a decoder of that kind reading "device". The same viewer speaks
// the direct kind on a data channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/screenproto/frame.h"
#include "internal/screenproto/message.h"

namespace velmora::screenpeers {

using namespace std::chrono_literals;

class FakeViewer {
 public:
  // send puts one message on the way; recv gives the next binary message, none on a time-out or
  // the end of the transport.
  using SendFn = std::function<void(std::vector<std::uint8_t>)>;
  using RecvFn = std::function<std::optional<std::vector<std::uint8_t>>(std::chrono::milliseconds)>;
  // kind: the session kind on a relay, the direct kind on a data channel.
  FakeViewer(SendFn send, RecvFn recv, screenproto::Kind kind = screenproto::Kind::kSession);

  void Hello(const std::string& codecs = "avc1.42E01F", const std::string& token = "");
  void Send(std::string_view name, const screenproto::FieldMap& fields = {});

  // The next message from the device; none on a time-out, the end, or a violation (Violation()
  // then says which).
  std::optional<screenproto::Message> Next(std::chrono::milliseconds timeout = 3s);
  // The next message with that name, skipping others (pictures too, which are counted).
  std::optional<screenproto::Message> NextNamed(std::string_view name,
                                                std::chrono::milliseconds timeout = 3s);
  const std::string& Violation() const { return violation_; }

 private:
  SendFn send_;
  RecvFn recv_;
  screenproto::Kind kind_;
  screenproto::Splitter split_;
  screenproto::Decoder dec_;
  std::deque<screenproto::Bytes> frames_;
  std::string violation_;
};

// The sequence number a fake helper wrote into a picture, and whether the rest of the data is
// the fake helper's pattern for it.
std::optional<uint64_t> PictureSeq(std::span<const std::uint8_t> data);

}  // namespace velmora::screenpeers
