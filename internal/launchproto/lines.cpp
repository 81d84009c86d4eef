#include "internal/launchproto/lines.h"

#include <algorithm>
#include <cstring>

namespace velmora::launchproto {
namespace {

template <typename Message>
Result<void> WriteMessage(const WriteFn& write, const Message& message) {
  auto line = Encode(message);
  if (!line) return base::Fail(line.error());
  return write(*line);
}

}  // namespace

Result<void> Write(const WriteFn& write, const Request& request) {
  return WriteMessage(write, request);
}
Result<void> Write(const WriteFn& write, const Event& event) { return WriteMessage(write, event); }

std::optional<Result<std::string>> Lines::Take() {
  if (failed_) return base::Fail(ErrLineTooLong);
  const std::string_view held(buffer_.data() + start_, end_ - start_);
  const std::size_t feed = held.find('\n');
  if (feed != std::string_view::npos) {
    std::string_view line = held.substr(0, feed);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start_ += feed + 1;
    return std::string(line);
  }
  if (ended_) {
    if (held.empty()) return base::Fail(ErrEndOfInput);
    start_ = end_;
    std::string_view line = held;
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
  }
  if (held.size() == buffer_.size()) {
    failed_ = true;
    return base::Fail(ErrLineTooLong);
  }
  return std::nullopt;
}

std::span<char> Lines::Space() {
  if (start_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return std::span<char>(buffer_).subspan(end_);
}

void Lines::Commit(std::size_t count) { end_ += std::min(count, buffer_.size() - end_); }

Result<std::string> Reader::Next() {
  for (;;) {
    if (auto line = lines_.Take()) return std::move(*line);
    auto count = read_(lines_.Space());
    if (!count) return base::Fail(count.error());
    if (*count == 0) {
      lines_.End();
    } else {
      lines_.Commit(*count);
    }
  }
}

}  // namespace velmora::launchproto
