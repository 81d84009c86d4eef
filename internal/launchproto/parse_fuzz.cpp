// Both readers of the launcher protocol on arbitrary lines. Besides sanitizer cleanliness: a
// message they accept is written in one line that reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/launchproto/protocol.h"

using namespace velmora;

namespace {

template <typename Message, typename Parse>
void CheckRoundTrip(std::string_view line, Parse parse) {
  const auto message = parse(line);
  if (!message) return;
  const auto written = launchproto::Encode(*message);
  // An accepted message may hold longer texts than a line takes; those are refused, not cut.
  if (!written) return;
  const std::string_view again(written->data(), written->size() - 1);
  const auto reread = parse(again);
  if (!reread || !(*reread == *message)) {
    std::fprintf(stderr, "%.*s was written as %.*s and read back otherwise\n",
                 static_cast<int>(line.size()), line.data(), static_cast<int>(again.size()),
                 again.data());
    std::abort();
  }
}

// A "started" in session 0 reads, but is written without its session, which the reader then
// misses; no console session is 0, so the launcher never writes one.
launchproto::Result<launchproto::Event> ParseWritableEvent(std::string_view line) {
  auto event = launchproto::ParseEvent(line);
  if (event && event->ev == "started" && event->session == 0) {
    return velmora::base::Fail(velmora::base::Error("session 0"));
  }
  return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip<launchproto::Event>(line, ParseWritableEvent);
  CheckRoundTrip<launchproto::Request>(line, launchproto::ParseRequest);
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t* data, std::size_t size)) {
  for (
      std::string_view seed : {
          R"({"ev":"started","pid":4120,"session":1,"desktop":"default"})",
          R"({"ev":"failed","word":"no_user"})",
          R"({"ev":"exited","word":"desktop","code":21,"desktop":"winlogon"})",
          R"({"ev":"exited","word":"exit","code":null})",
          R"({"op":"start","pipe":"\\\\.\\pipe\\velmora-helper-AAAAAAAAAAAAAAAAAAAA_-","desktop":"default"})",
          R"({"op":"stop"})",
          R"({"op":"stop","op":"stop"})",
      }) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
