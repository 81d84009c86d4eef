// screen/1 throughput: pictures through EncodeMedia -> Splitter -> Decoder, and pointer and key
// messages through Encode -> Decoder, each beside a plain memcpy of the same bytes in the same
// run. Prints the median of several rounds; the picture path aims at no more than about three
// copies' worth of time.
//
// Usage: screenproto_bench [rounds]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "internal/screenproto/frame.h"
#include "internal/screenproto/message.h"

namespace {

using namespace velmora::screenproto;
using Clock = std::chrono::steady_clock;

// Keeps results alive so the work is not optimised away.
volatile std::uint64_t g_sink = 0;

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Seconds per call of fn, the median over rounds of `iterations` calls.
double Time(int rounds, int iterations, const std::function<void()>& fn) {
  std::vector<double> per_call;
  fn();  // warm up
  for (int r = 0; r < rounds; ++r) {
    const auto start = Clock::now();
    for (int i = 0; i < iterations; ++i) fn();
    per_call.push_back(std::chrono::duration<double>(Clock::now() - start).count() / iterations);
  }
  return Median(per_call);
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "screenproto_bench: %s\n", what.c_str());
  std::exit(1);
}

Decoder Greeted() {
  Decoder decoder(Kind::kHelper, Sender::kHelper);
  const auto hello = Encode(Kind::kHelper, Sender::kHelper, "hello", {{"protocol", 1}});
  if (!hello || !decoder.Push(*hello)) Die("hello refused");
  return decoder;
}

// One picture through the whole path. stream empty: each frame arrives on its own (one message
// per frame, as on the relay). Else the same frames arrive as that byte stream in reads of
// `reads` bytes (as on a pipe); the stream is made beforehand, as the kernel's copy is not ours.
void Picture(const Bytes& data, const Bytes& stream, std::size_t reads) {
  auto frames = EncodeMedia(Kind::kHelper, Sender::kHelper, "frame", 1, true, data);
  if (!frames) Die("EncodeMedia failed");
  Splitter splitter;
  static Decoder decoder = Greeted();
  std::size_t got = 0;
  const auto take = [&](Splitter::Cut cut) {
    if (cut.error) Die("splitter refused");
    for (Bytes& f : cut.frames) {
      auto message = decoder.Push(std::move(f));
      if (!message) Die("decoder refused: " + message.error().Message());
      if (*message) got += (*message)->Data().size();
    }
  };
  if (stream.empty()) {
    for (const Bytes& f : *frames) take(splitter.Push(f));
  } else {
    for (std::size_t at = 0; at < stream.size(); at += reads) {
      take(splitter.Push(std::span(stream).subspan(at, std::min(reads, stream.size() - at))));
    }
  }
  if (got != data.size()) Die("picture lost");
  g_sink = g_sink + got;
}

void Pictures(int rounds) {
  // Two references: memcpy into a buffer that is already there, and a copy into a new buffer
  // (what each copy of the path really does; large new buffers cost page faults).
  // Page faults per picture show what the allocator adds: memory given back and taken again.
  std::printf("%-30s %8s %10s %8s %9s %7s %10s %7s\n", "picture path", "MB/s", "pictures/s",
              "memcpy", "new copy", "copies", "new copies", "faults");
  for (const std::size_t size : {std::size_t{200} * 1024, std::size_t{4} << 20}) {
    Bytes data(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    Bytes target(size);
    const double megabytes = static_cast<double>(size) / 1e6;
    const int iterations = size > (1 << 20) ? 8 : 100;
    const double copy = Time(rounds, iterations * 4, [&] {
      std::memcpy(target.data(), data.data(), size);
      g_sink = g_sink + target[size / 2];
    });
    const double fresh = Time(rounds, iterations * 4, [&] {
      const Bytes copied(data.begin(), data.end());
      g_sink = g_sink + copied[size / 2];
    });
    const auto frames = EncodeMedia(Kind::kHelper, Sender::kHelper, "frame", 1, true, data);
    if (!frames) Die("EncodeMedia failed");
    Bytes stream;
    for (const Bytes& f : *frames) stream.insert(stream.end(), f.begin(), f.end());
    const Bytes none;
    for (const std::size_t reads : {std::size_t{0}, std::size_t{65536}}) {
      const Bytes& input = reads == 0 ? none : stream;
      const long faults_before = MinorFaults();
      const double path = Time(rounds, iterations, [&] { Picture(data, input, reads); });
      const double faults = static_cast<double>(MinorFaults() - faults_before) /
                            static_cast<double>(rounds * iterations + 1);
      const std::string name = (size > (1 << 20) ? std::string("4 MiB") : std::string("200 KB")) +
                               (reads == 0 ? ", frame by frame" : ", 64 KiB reads");
      std::printf("%-30s %8.0f %10.0f %8.0f %9.0f %7.1f %10.1f %7.0f\n", name.c_str(),
                  megabytes / path, 1 / path, megabytes / copy, megabytes / fresh, path / copy,
                  path / fresh, faults);
    }
  }
}

void Messages(int rounds) {
  std::printf("\n%-34s %10s %14s %8s\n", "message path", "msgs/s", "memcpy msgs/s", "ratio");
  Decoder decoder = Greeted();
  Decoder device(Kind::kSession, Sender::kViewer);
  const auto hello = Encode(Kind::kSession, Sender::kViewer, "viewer_hello",
                            {{"protocol", 1}, {"codecs", "avc1.42E01F"}, {"session", ""}});
  if (!hello || !device.Push(*hello)) Die("viewer hello refused");
  std::int64_t n = 0;
  struct Case {
    const char* name;
    std::function<Bytes()> encode;
  };
  const Case cases[] = {
      {"pointer (viewer)",
       [&] {
         ++n;
         auto f = Encode(Kind::kSession, Sender::kViewer, "pointer",
                         {{"x", n % 8000}, {"y", n % 4000}, {"buttons", 1}, {"wheel", 0}});
         return std::move(*f);
       }},
      {"key (viewer)",
       [&] {
         ++n;
         auto f = Encode(Kind::kSession, Sender::kViewer, "key",
                         {{"keysym", 65 + n % 26}, {"down", n % 2 == 0}});
         return std::move(*f);
       }},
  };
  for (const Case& c : cases) {
    const Bytes sample = c.encode();
    Bytes target(sample.size());
    const double copy = Time(rounds, 200000, [&] {
      std::memcpy(target.data(), sample.data(), sample.size());
      g_sink = g_sink + target[0];
    });
    const double path = Time(rounds, 20000, [&] {
      auto message = device.Push(c.encode());
      if (!message || !*message) Die("message refused");
      g_sink = g_sink + (*message)->Fields.size();
    });
    std::printf("%-34s %10.0f %14.0f %8.0f\n", c.name, 1 / path, 1 / copy, path / copy);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::printf("screen/1 codec, median of %d rounds; copies = path time / memcpy time\n\n", rounds);
  Pictures(rounds);
  Messages(rounds);
  return 0;
}
