#include "internal/service/dispatcher.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <utility>
#include <vector>

namespace velmora::service {
namespace {

constexpr std::array<std::pair<State, std::string_view>, 4> kStates = {{
    {State::kStartPending, "start_pending"},
    {State::kRunning, "running"},
    {State::kStopPending, "stop_pending"},
    {State::kStopped, "stopped"},
}};

std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> words;
  while (!line.empty()) {
    const auto blank = line.find(' ');
    words.push_back(line.substr(0, blank));
    if (blank == std::string_view::npos) break;
    line.remove_prefix(blank + 1);
  }
  return words;
}

template <typename T>
bool Number(std::string_view text, T* out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string_view ControlWord(Control control) {
  switch (control) {
    case Control::kStop:
      return "stop";
    case Control::kShutdown:
      return "shutdown";
    case Control::kInterrogate:
      return "interrogate";
    case Control::kOther:
      break;
  }
  return "other";
}

Control ControlOf(std::string_view word) {
  for (Control control : {Control::kStop, Control::kShutdown, Control::kInterrogate}) {
    if (ControlWord(control) == word) return control;
  }
  return Control::kOther;
}

std::string StatusLine(const Status& status) {
  std::string_view state;
  for (const auto& [value, word] : kStates) {
    if (value == status.state) state = word;
  }
  return fmt::format("status {} {} {} {}", state, status.accepts_stop ? "stop,shutdown" : "none",
                     status.wait_hint.count(), status.exit_code);
}

base::Result<Status> ParseStatusLine(std::string_view line) {
  const auto words = Words(line);
  Status status;
  std::uint32_t wait = 0;
  bool known = false;
  if (words.size() == 5 && words[0] == "status") {
    for (const auto& [value, word] : kStates) {
      if (word == words[1]) {
        status.state = value;
        known = true;
      }
    }
  }
  if (!known || (words[2] != "stop,shutdown" && words[2] != "none") || !Number(words[3], &wait) ||
      !Number(words[4], &status.exit_code)) {
    return base::Fail("not a status line: {}", line);
  }
  status.accepts_stop = words[2] != "none";
  status.wait_hint = std::chrono::milliseconds(wait);
  return status;
}

}  // namespace velmora::service
