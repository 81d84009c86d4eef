// The helper's frame reader and message parser on arbitrary bytes from the connector, fed in
// pieces as the pipe gives them. Besides sanitizer cleanliness: they come to the same verdict,
// word and fields as the connector's own screen/1 decoder of the helper kind reading the same
// stream at once, and stop where it stops.
//
// Input: byte 0 is the size of the pieces (0: all at once), the rest is the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "internal/screenproto/frame.h"
#include "internal/screenproto/message.h"
#include "internal/screenproto/testcases.h"
#include "screen-helper/src/wire/wire.h"

namespace {

using namespace velmora;

// One outcome per frame, in order; the last may be the violation that ended the reading.
struct Outcome {
  std::string name;  // the message's name, or empty for a violation
  screenproto::FieldMap fields;
  std::string word;  // the violation's word
};

[[noreturn]] void Differ(const char* what, std::size_t at) {
  std::fprintf(stderr, "the helper and the connector differ: %s at outcome %zu\n", what, at);
  std::abort();
}

// The connector's decoder on the whole stream.
std::vector<Outcome> Reference(std::span<const std::uint8_t> stream) {
  std::vector<Outcome> out;
  screenproto::Splitter splitter;
  screenproto::Decoder decoder(screenproto::Kind::kHelper, screenproto::Sender::kDevice);
  auto cut = splitter.Push(stream);
  for (screenproto::Bytes& frame : cut.frames) {
    auto message = decoder.Push(std::move(frame));
    if (!message) {
      out.push_back({"", {}, screenproto::WordOf(message.error()).value_or("(no word)")});
      return out;
    }
    // The connector sends no chunk frames: its decoder takes none from it.
    if (!message->has_value()) Differ("the connector's decoder took a chunk from the connector", 0);
    out.push_back({(*message)->Name, (*message)->Fields, ""});
  }
  if (cut.error) out.push_back({"", {}, screenproto::WordOf(*cut.error).value_or("(no word)")});
  return out;
}

// The fields of the reference message, read through the helper's accessors.
bool SameFields(const helper::wire::WireMessage& message, const screenproto::FieldMap& fields) {
  for (const auto& [key, value] : fields) {
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
      if (message.integer(key) != *number) return false;
    } else if (const auto* flag = std::get_if<bool>(&value)) {
      if (message.boolean(key) != *flag) return false;
    } else if (message.text(key) != std::get<std::string>(value)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = data[0] == 0 ? size : data[0];
  std::span<const std::uint8_t> stream(data + 1, size - 1);
  const std::vector<Outcome> want = Reference(stream);

  // As the session loop reads: frames in order up to the first refused one, then the reader's
  // own violation; nothing after a violation.
  helper::wire::FrameReader reader;
  helper::wire::MessageParser parser;
  std::size_t at = 0;
  while (!stream.empty()) {
    const std::size_t n = std::min(piece, stream.size());
    auto pushed = reader.Push(stream.first(n));
    stream = stream.subspan(n);
    for (const helper::wire::WireFrame& frame : pushed.frames) {
      if (at >= want.size()) Differ("an outcome the connector does not have", at);
      auto message = parser.Parse(frame);
      if (!message) {
        if (!want[at].name.empty() || want[at].word != message.error()) Differ("verdict", at);
        if (at + 1 != want.size()) Differ("the connector read on", at);
        return 0;
      }
      if (want[at].name != message->Name()) Differ("verdict or name", at);
      if (!SameFields(*message, want[at].fields)) Differ("fields", at);
      ++at;
    }
    if (pushed.violation) {
      if (at + 1 != want.size() || !want[at].name.empty() || want[at].word != *pushed.violation) {
        Differ("the reader's violation", at);
      }
      return 0;
    }
  }
  if (at != want.size()) Differ("outcomes the helper does not have", at);
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  for (const screenproto::testcases::DecoderCase& c : screenproto::testcases::DecoderCases()) {
    if (c.kind != screenproto::Kind::kHelper || c.from != screenproto::Sender::kDevice) continue;
    for (const int cut : {0, 3, 7}) {
      screenproto::Bytes seed{static_cast<std::uint8_t>(cut)};
      for (const screenproto::Bytes& f : c.frames) seed.insert(seed.end(), f.begin(), f.end());
      add(seed.data(), seed.size());
    }
  }
}
