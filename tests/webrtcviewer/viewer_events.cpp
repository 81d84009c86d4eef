#include "tests/webrtcviewer/viewer_events.h"

#include <time.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "internal/base/json_write.h"

namespace velmora::webrtcviewer {

namespace {

std::mutex& outputLock() {
  static std::mutex lock;
  return lock;
}

void writeLine(const json::Value& event, std::span<const std::uint8_t> then) {
  const auto text = json::Encode(event);
  const std::lock_guard lock(outputLock());
  std::fwrite(text->data(), 1, text->size(), stdout);
  std::fputc('\n', stdout);
  if (!then.empty()) std::fwrite(then.data(), 1, then.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

json::Value Event(std::string_view name) {
  json::Value v = json::Value::EmptyObject();
  v.Set("event", json::Value::FromString(std::string(name)));
  return v;
}

void Emit(const json::Value& event) { writeLine(event, {}); }

void EmitMessage(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  json::Value e = Event("binary_raw");
  e.Set("size", json::Value::FromUint(bytes.size()));
  e.Set("at_us", json::Value::FromUint(at));
  writeLine(e, bytes);
}

std::uint64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1000;
}

}  // namespace velmora::webrtcviewer
