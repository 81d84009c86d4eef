// Splitter and Decoder of every kind and sender on arbitrary bytes. Besides sanitizer
// cleanliness: every message the decoder accepts, written back with Encode or EncodeMedia and
// read by a second decoder that has seen the same messages, comes out the same.
//
// Input: byte 0 picks the kind and sender, byte 1 the size of the pieces the stream is fed in
// (0: all at once), the rest is the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "internal/screenproto/frame.h"
#include "internal/screenproto/message.h"
#include "internal/screenproto/testcases.h"

namespace {

using namespace velmora::screenproto;

struct Reader {
  Kind kind;
  Sender from;
};
constexpr Reader kReaders[] = {
    {Kind::kSession, Sender::kViewer}, {Kind::kSession, Sender::kDevice},
    {Kind::kDirect, Sender::kViewer},  {Kind::kDirect, Sender::kDevice},
    {Kind::kHelper, Sender::kHelper},  {Kind::kHelper, Sender::kDevice},
};

[[noreturn]] void Broken(const char* what, const Message& message) {
  std::fprintf(stderr, "round trip broken: %s (message %s)\n", what, message.Name.c_str());
  std::abort();
}

// The message written back and read by the mirror decoder.
void RoundTrip(const Reader& reader, Decoder& mirror, const Message& message) {
  std::vector<Bytes> frames;
  if (message.Name == "video" || message.Name == "frame") {
    auto media = EncodeMedia(reader.kind, reader.from, message.Name,
                             static_cast<std::uint64_t>(*message.Int("timestamp_us")),
                             *message.Bool("key"), message.Data());
    if (!media) Broken("EncodeMedia refused it", message);
    frames = std::move(*media);
  } else {
    auto encoded = Encode(reader.kind, reader.from, message.Name, message.Fields);
    if (!encoded) Broken("Encode refused it", message);
    frames.push_back(std::move(*encoded));
  }
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto again = mirror.Push(std::move(frames[i]));
    if (!again) Broken("the mirror refused it", message);
    if (again->has_value() != (i + 1 == frames.size()))
      Broken("message at the wrong frame", message);
    if (again->has_value() && !(**again == message)) Broken("the mirror read another", message);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const Reader& reader = kReaders[data[0] % std::size(kReaders)];
  const std::size_t piece = data[1] == 0 ? size : data[1];
  std::span<const std::uint8_t> stream(data + 2, size - 2);

  Splitter splitter;
  Decoder decoder(reader.kind, reader.from);
  Decoder mirror(reader.kind, reader.from);
  while (!stream.empty()) {
    const std::size_t n = std::min(piece, stream.size());
    auto cut = splitter.Push(stream.first(n));
    stream = stream.subspan(n);
    for (Bytes& f : cut.frames) {
      auto message = decoder.Push(std::move(f));
      if (!message) return 0;
      if (*message) RoundTrip(reader, mirror, **message);
    }
    if (cut.error) return 0;
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  for (const testcases::DecoderCase& c : testcases::DecoderCases()) {
    std::size_t reader = 0;
    while (kReaders[reader].kind != c.kind || kReaders[reader].from != c.from) ++reader;
    for (const int cut : {0, 7}) {
      Bytes seed = {static_cast<std::uint8_t>(reader), static_cast<std::uint8_t>(cut)};
      for (const Bytes& f : c.frames) seed.insert(seed.end(), f.begin(), f.end());
      add(seed.data(), seed.size());
    }
  }
}
