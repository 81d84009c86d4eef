#include "tests/webrtcviewer/aiortc_viewer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/base/encoding.h"
#include "internal/base/json_write.h"
#include "tests/testkit/spawn_args.h"

namespace velmora::webrtcviewer {

namespace {

constexpr const char* kPython = "/usr/bin/python3";
constexpr std::size_t kStderrKept = 64 * 1024;

base::Error systemError(std::string_view what) {
  return base::Errorf("{}: {}", what, std::strerror(errno));
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(std::exchange(fd, -1));
}

std::string text(const json::Value& event, std::string_view key) {
  const json::Value* found = event.Find(key);
  return found == nullptr ? std::string() : found->AsString();
}

Endpoint endpoint(const json::Value* value) {
  if (value == nullptr || !value->IsObject()) return {};
  Endpoint out;
  out.address = text(*value, "address");
  if (const json::Value* port = value->Find("port"); port != nullptr) {
    if (auto number = port->ToUint32(); number && *number <= 0xffff) {
      out.port = static_cast<std::uint16_t>(*number);
    }
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<AiortcViewer>> AiortcViewer::Start(ViewerOptions options) {
  std::vector<std::string> argv = std::move(options.prefix);
  if (options.program.empty()) {
    argv.insert(argv.end(), {kPython, VELMORA_AIORTC_VIEWER_SCRIPT});
  } else {
    argv.push_back(options.program);
  }
  argv.insert(argv.end(), {"--label", options.label});
  for (const std::string& address : options.gather) argv.insert(argv.end(), {"--gather", address});
  if (options.trickle) argv.emplace_back("--trickle");
  for (const std::string& line : options.raw_in_offer) {
    argv.insert(argv.end(), {"--raw-in-offer", line});
  }
  for (const std::string& line : options.extra_in_offer) {
    argv.insert(argv.end(), {"--extra-in-offer", line});
  }
  for (const std::string& line : options.extra_trickled) {
    argv.insert(argv.end(), {"--extra-trickled", line});
  }
  for (const auto& [name, address] : options.local_names) {
    argv.insert(argv.end(), {"--local-name", name + "=" + address});
  }

  std::unique_ptr<AiortcViewer> viewer(new AiortcViewer());
  // Commands go over a socket, so that writing to a script that died fails instead of raising
  // SIGPIPE in the test.
  int commands[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, commands) != 0) {
    return base::Fail(systemError("making the command socket"));
  }
  viewer->to_script_ = commands[0];
  int events[2];
  int errors[2];
  if (::pipe2(events, O_CLOEXEC) != 0) {
    ::close(commands[1]);
    return base::Fail(systemError("making the event pipe"));
  }
  viewer->from_script_ = events[0];
  if (::pipe2(errors, O_CLOEXEC) != 0) {
    ::close(commands[1]);
    ::close(events[1]);
    return base::Fail(systemError("making the error pipe"));
  }
  viewer->errors_ = errors[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, commands[1], 0);
  posix_spawn_file_actions_adddup2(&actions, events[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  const std::string shown = fmt::format("{}", fmt::join(argv, " "));
  testkit::SpawnArgs args(std::move(argv));
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args.Path(), &actions, nullptr, args.Argv(), args.Env());
  posix_spawn_file_actions_destroy(&actions);
  ::close(commands[1]);
  ::close(events[1]);
  ::close(errors[1]);
  if (spawned != 0) return base::Fail("starting {}: {}", shown, std::strerror(spawned));
  viewer->pid_ = pid;
  viewer->events_ = std::thread([raw = viewer.get()] { raw->ReadEvents(); });
  viewer->errors_reader_ = std::thread([raw = viewer.get()] { raw->ReadErrors(); });
  return viewer;
}

AiortcViewer::~AiortcViewer() {
  // The script leaves on the end of its commands; one that does not is killed.
  if (to_script_ >= 0) ::shutdown(to_script_, SHUT_WR);
  if (pid_ > 0) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  if (events_.joinable()) events_.join();
  if (errors_reader_.joinable()) errors_reader_.join();
  closeFd(to_script_);
  closeFd(from_script_);
  closeFd(errors_);
}

void AiortcViewer::Kill() {
  const std::lock_guard lock(mutex_);
  // Reaping happens only in the destructor, so the pid still names the script here.
  if (pid_ > 0) ::kill(pid_, SIGKILL);
}

// Far above any message of the tests: a larger size is a broken line.
constexpr std::uint64_t kLargestRawMessage = 64 << 20;

void AiortcViewer::ReadEvents() {
  std::string pending;
  char buffer[65536];
  // A "binary_raw" event line is followed by its message's bytes as they are: the C++ peers send
  // their messages so, which spares both sides the base64 and the JSON of every byte.
  std::optional<json::Value> raw_event;
  std::size_t raw_size = 0;
  for (;;) {
    const ssize_t got = ::read(from_script_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (;;) {
      if (raw_event) {
        if (pending.size() - start < raw_size) break;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(pending.data() + start);
        ChannelMessage message{.text = false, .data = {bytes, bytes + raw_size}};
        if (const json::Value* at = raw_event->Find("at_us"); at != nullptr) {
          if (auto micros = at->ToUint64()) message.received_us = *micros;
        }
        start += raw_size;
        raw_event.reset();
        const std::lock_guard lock(mutex_);
        messages_.push_back(std::move(message));
        changed_.notify_all();
        continue;
      }
      const std::size_t end = pending.find('\n', start);
      if (end == std::string::npos) break;
      const std::string_view line(pending.data() + start, end - start);
      start = end + 1;
      auto event = json::Parse(line);
      if (event && event->IsObject() && text(*event, "event") == "binary_raw") {
        const json::Value* size = event->Find("size");
        if (auto bytes = size != nullptr ? size->ToUint64() : base::Result<std::uint64_t>(0);
            bytes && size != nullptr && *bytes <= kLargestRawMessage) {
          raw_size = static_cast<std::size_t>(*bytes);
          raw_event = std::move(*event);
          continue;
        }
      }
      const std::lock_guard lock(mutex_);
      if (event && event->IsObject()) {
        OnEvent(*event);
      } else {
        bad_lines_.emplace_back(line);
      }
      changed_.notify_all();
    }
    pending.erase(0, start);
  }
  const std::lock_guard lock(mutex_);
  ended_ = true;
  changed_.notify_all();
}

void AiortcViewer::ReadErrors() {
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(errors_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::lock_guard lock(mutex_);
    stderr_.append(buffer, static_cast<std::size_t>(got));
    if (stderr_.size() > kStderrKept) stderr_.erase(0, stderr_.size() - kStderrKept);
  }
}

void AiortcViewer::OnEvent(const json::Value& event) {
  const std::string name = text(event, "event");
  if (name == "done" || name == "error") {
    const json::Value* id = event.Find("id");
    if (auto number = id != nullptr ? id->ToUint64() : base::Result<std::uint64_t>(0);
        number && *number != 0) {
      replies_[*number] = event;
    } else {
      bad_lines_.push_back(text(event, "message"));
    }
  } else if (name == "state") {
    states_.push_back(text(event, "state"));
  } else if (name == "open") {
    open_ = true;
  } else if (name == "channel_closed") {
    channel_closed_ = true;
  } else if (name == "candidate") {
    candidates_.push_back(text(event, "candidate"));
  } else if (name == "selected") {
    selected_ = SelectedPair{endpoint(event.Find("local")), endpoint(event.Find("remote"))};
  } else if (name == "text") {
    const std::string message = text(event, "text");
    messages_.push_back({.text = true, .data = {message.begin(), message.end()}});
  } else if (name == "binary") {
    auto data = base::DecodeBase64URL(text(event, "data"));
    if (data) {
      ChannelMessage message{.text = false, .data = std::move(*data)};
      if (const json::Value* at = event.Find("at_us"); at != nullptr) {
        if (auto micros = at->ToUint64()) message.received_us = *micros;
      }
      messages_.push_back(std::move(message));
    } else {
      bad_lines_.push_back("binary message: " + data.error().Message());
    }
  } else {
    bad_lines_.push_back("unknown event " + name);
  }
}

template <typename Ready>
bool AiortcViewer::WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout,
                           Ready ready) {
  changed_.wait_for(lock, timeout, [&] { return ready() || ended_; });
  return ready();
}

base::Error AiortcViewer::Failure(std::string_view what) const {
  // Called with mutex_ held.
  std::string detail;
  if (ended_) detail += "; the script has ended";
  for (const std::string& line : bad_lines_) detail += "; script: " + line;
  if (!stderr_.empty()) detail += "; its error output:\n" + stderr_;
  return base::Errorf("aiortc viewer: {}{}", what, detail);
}

base::Result<json::Value> AiortcViewer::Command(std::string_view op, json::Value fields,
                                                std::chrono::milliseconds timeout) {
  std::uint64_t id = 0;
  {
    const std::lock_guard lock(mutex_);
    id = next_id_++;
  }
  fields.Set("op", json::Value::FromString(std::string(op)));
  fields.Set("id", json::Value::FromUint(id));
  auto line = json::Encode(fields);
  if (!line) return base::Fail(line.error());
  line->push_back('\n');
  {
    const std::lock_guard write(write_mutex_);
    std::string_view left = *line;
    while (!left.empty()) {
      const ssize_t sent = ::send(to_script_, left.data(), left.size(), MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0) {
        const base::Error failure = systemError(fmt::format("sending {}", op));
        const std::lock_guard lock(mutex_);
        return base::Fail(Failure(failure.Message()));
      }
      left.remove_prefix(static_cast<std::size_t>(sent));
    }
  }
  std::unique_lock lock(mutex_);
  if (!WaitFor(lock, timeout, [&] { return replies_.contains(id); })) {
    return base::Fail(Failure(fmt::format("no answer to {} within {} ms", op, timeout.count())));
  }
  json::Value reply = std::move(replies_.at(id));
  replies_.erase(id);
  if (text(reply, "event") == "error") {
    return base::Fail("aiortc viewer: {}: {}", op, text(reply, "message"));
  }
  return reply;
}

base::Result<void> AiortcViewer::Order(
    std::string_view op, std::initializer_list<std::pair<std::string_view, std::string>> fields,
    std::chrono::milliseconds timeout) {
  json::Value command = json::Value::EmptyObject();
  for (const auto& [key, value] : fields) {
    command.Set(std::string(key), json::Value::FromString(value));
  }
  auto reply = Command(op, std::move(command), timeout);
  if (!reply) return base::Fail(reply.error());
  return {};
}

base::Result<std::string> AiortcViewer::Offer(std::chrono::milliseconds timeout) {
  auto reply = Command("offer", json::Value::EmptyObject(), timeout);
  if (!reply) return base::Fail(reply.error());
  return text(*reply, "sdp");
}

std::vector<std::string> AiortcViewer::Candidates() const {
  const std::lock_guard lock(mutex_);
  return candidates_;
}

base::Result<void> AiortcViewer::Answer(std::string_view sdp, std::chrono::milliseconds timeout) {
  return Order("answer", {{"sdp", std::string(sdp)}}, timeout);
}

base::Result<void> AiortcViewer::AddCandidate(std::string_view candidate,
                                              std::chrono::milliseconds timeout) {
  return Order("candidate", {{"candidate", std::string(candidate)}}, timeout);
}

base::Result<void> AiortcViewer::WaitOpen(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (WaitFor(lock, timeout, [&] { return open_; })) return {};
  return base::Fail(Failure(fmt::format("the channel did not open within {} ms (states {})",
                                        timeout.count(), fmt::join(states_, ", "))));
}

base::Result<void> AiortcViewer::WaitState(std::string_view state,
                                           std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (WaitFor(lock, timeout, [&] { return std::ranges::find(states_, state) != states_.end(); })) {
    return {};
  }
  return base::Fail(Failure(fmt::format("no state {:?} within {} ms (states {})", state,
                                        timeout.count(), fmt::join(states_, ", "))));
}

base::Result<SelectedPair> AiortcViewer::Selected(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (WaitFor(lock, timeout, [&] { return selected_.has_value(); })) return *selected_;
  return base::Fail(Failure(fmt::format("no selected pair within {} ms (states {})",
                                        timeout.count(), fmt::join(states_, ", "))));
}

base::Result<void> AiortcViewer::Send(std::span<const std::uint8_t> bytes,
                                      std::chrono::milliseconds timeout) {
  return Order("send", {{"data", base::EncodeBase64URL(bytes)}}, timeout);
}

base::Result<void> AiortcViewer::SendText(std::string_view message,
                                          std::chrono::milliseconds timeout) {
  return Order("send_text", {{"text", std::string(message)}}, timeout);
}

std::optional<ChannelMessage> AiortcViewer::Recv(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!WaitFor(lock, timeout, [&] { return !messages_.empty(); })) return std::nullopt;
  ChannelMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

base::Result<void> AiortcViewer::WaitClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (WaitFor(lock, timeout, [&] { return channel_closed_; })) return {};
  return base::Fail(
      Failure(fmt::format("the channel did not close within {} ms", timeout.count())));
}

base::Result<void> AiortcViewer::CloseChannel(std::chrono::milliseconds timeout) {
  return Order("close_channel", {}, timeout);
}

base::Result<void> AiortcViewer::Close(std::chrono::milliseconds timeout) {
  return Order("close", {}, timeout);
}

std::vector<std::string> AiortcViewer::States() const {
  const std::lock_guard lock(mutex_);
  return states_;
}

std::string AiortcViewer::Stderr() const {
  const std::lock_guard lock(mutex_);
  return stderr_;
}

}  // namespace velmora::webrtcviewer
