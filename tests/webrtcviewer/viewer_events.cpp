#include "tests/webrtcviewer/viewer_events.h"

#include <time.h>

#include <cstdio>
#include <iostream>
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

void ServeCommands(const Perform& perform) {
  std::string line;
  while (std::getline(std::cin, line)) {
    const auto command = json::Parse(line);
    if (!command || !command->IsObject()) {
      json::Value e = Event("error");
      e.Set("id", json::Value());
      e.Set("message", json::Value::FromString("bad command"));
      Emit(e);
      continue;
    }
    const Field field = [&](std::string_view key) -> std::string {
      const json::Value* v = command->Find(key);
      return v != nullptr ? v->AsString() : std::string();
    };
    const std::string op = field("op");
    const json::Value* id = command->Find("id");
    json::Value reply = Event("done");
    const std::string why = op == "exit" ? std::string() : perform(op, field, reply);
    if (!why.empty()) {
      reply = Event("error");
      reply.Set("message", json::Value::FromString(why));
    }
    reply.Set("id", id != nullptr ? *id : json::Value());
    Emit(reply);
    if (op == "exit") return;
  }
}

}  // namespace velmora::webrtcviewer
