#include "tests/screenpeers/fake_viewer.h"

namespace velmora::screenpeers {

namespace sp = screenproto;

FakeViewer::FakeViewer(SendFn send, RecvFn recv, sp::Kind kind)
    : send_(std::move(send)),
      recv_(std::move(recv)),
      kind_(kind),
      dec_(kind, sp::Sender::kDevice) {}

void FakeViewer::Hello(const std::string& codecs, const std::string& token) {
  Send("viewer_hello", {{"protocol", int64_t{1}}, {"codecs", codecs}, {"session", token}});
}

void FakeViewer::Send(std::string_view name, const sp::FieldMap& fields) {
  auto frame = sp::Encode(kind_, sp::Sender::kViewer, name, fields);
  if (frame) send_(std::move(*frame));
}

std::optional<sp::Message> FakeViewer::Next(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (!frames_.empty()) {
      auto frame = std::move(frames_.front());
      frames_.pop_front();
      auto m = dec_.Push(std::move(frame));
      if (!m) {
        violation_ = sp::WordOf(m.error()).value_or(m.error().Message());
        return std::nullopt;
      }
      if (*m) return std::move(**m);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto bytes = recv_(left);
    if (!bytes) return std::nullopt;
    auto cut = split_.Push(std::span<const uint8_t>(*bytes));
    for (auto& f : cut.frames) frames_.push_back(std::move(f));
    if (cut.error) {
      violation_ = sp::WordOf(*cut.error).value_or("split");
      return std::nullopt;
    }
  }
}

std::optional<sp::Message> FakeViewer::NextNamed(std::string_view name,
                                                 std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return std::nullopt;
    auto m = Next(left);
    if (!m) return std::nullopt;
    if (m->Name == name) return m;
  }
}

std::optional<uint64_t> PictureSeq(std::span<const std::uint8_t> data) {
  if (data.size() < 8) return std::nullopt;
  uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) seq = (seq << 8) | data[i];
  for (std::size_t i = 8; i < data.size(); ++i) {
    if (data[i] != static_cast<uint8_t>(seq + i)) return std::nullopt;
  }
  return seq;
}

}  // namespace velmora::screenpeers
