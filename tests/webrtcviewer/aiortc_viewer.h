// The viewer's WebRTC peer played by an independent implementation (aiortc, in a Python script
// run by /usr/bin/python3), usually inside the viewer's network namespace. It offers one data
// channel and moves bytes over it; screen/1 framing stays with the test.
//
// Every call blocks until the script answered or the time-out passed. One reader thread takes the
// script's events, another keeps its error output for failure messages; both end with the script.
// Calls may come from any thread. Destruction ends the script (killed if it does not leave at
// once) and reaps it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace velmora::webrtcviewer {

using namespace std::chrono_literals;

struct ViewerOptions {
  // The peer's program, speaking the script's protocol (tests/webrtcviewer/gst_viewer.cpp takes
  // only label and gather); empty: the aiortc script.
  std::string program = {};
  // Put before the script's command line: how to reach the viewer's side (a namespace's
  // "ip netns exec <name>"). Empty: the script runs where the test runs.
  std::vector<std::string> prefix = {};
  std::string label = "screen/1";
  // The addresses aiortc binds on; empty: every address it finds, public and IPv6 ones included.
  std::vector<std::string> gather = {};
  // Its own candidates leave the offer and come as trickled ones (Candidates()).
  bool trickle = false;
  // Candidate lines ("candidate:...") added inside the offer, or trickled after it.
  std::vector<std::string> extra_in_offer = {};
  std::vector<std::string> extra_trickled = {};
  // Whole lines put into the offer's section as they stand, "a=" and any blanks included.
  std::vector<std::string> raw_in_offer = {};
  // Its own candidates for an address carry a host name instead: {name, address}.
  std::vector<std::pair<std::string, std::string>> local_names = {};
};

struct Endpoint {
  std::string address;
  std::uint16_t port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// The candidate pair aiortc nominated: its own end and the connector's.
struct SelectedPair {
  Endpoint local;
  Endpoint remote;
};

struct ChannelMessage {
  bool text = false;
  std::vector<std::uint8_t> data;  // the bytes, or the text's UTF-8
  // The monotonic clock when the peer's stack gave it, where the peer tells.
  std::optional<std::uint64_t> received_us = {};
};

class AiortcViewer {
 public:
  static base::Result<std::unique_ptr<AiortcViewer>> Start(ViewerOptions options);
  ~AiortcViewer();
  AiortcViewer(const AiortcViewer&) = delete;
  AiortcViewer& operator=(const AiortcViewer&) = delete;

  // Makes the offer (gathering first) and gives its SDP text.
  base::Result<std::string> Offer(std::chrono::milliseconds timeout = 10s);
  // The trickled candidates so far, in order; they are given out with the offer.
  std::vector<std::string> Candidates() const;
  base::Result<void> Answer(std::string_view sdp, std::chrono::milliseconds timeout = 5s);
  // A connector's candidate, in its "candidate:..." form.
  base::Result<void> AddCandidate(std::string_view text, std::chrono::milliseconds timeout = 5s);

  base::Result<void> WaitOpen(std::chrono::milliseconds timeout = 10s);
  // Waits until the connection state has been state (at any time since the start).
  base::Result<void> WaitState(std::string_view state, std::chrono::milliseconds timeout = 10s);
  // The nominated pair, reported once the connection is up.
  base::Result<SelectedPair> Selected(std::chrono::milliseconds timeout = 10s);

  base::Result<void> Send(std::span<const std::uint8_t> bytes,
                          std::chrono::milliseconds timeout = 5s);
  base::Result<void> SendText(std::string_view text, std::chrono::milliseconds timeout = 5s);
  // The next message on the channel, in order; none on a time-out or when the script has ended.
  std::optional<ChannelMessage> Recv(std::chrono::milliseconds timeout = 5s);
  // Waits for the channel's close.
  base::Result<void> WaitClosed(std::chrono::milliseconds timeout = 5s);

  base::Result<void> CloseChannel(std::chrono::milliseconds timeout = 5s);
  // Closes the peer connection (the connector sees the viewer leave).
  base::Result<void> Close(std::chrono::milliseconds timeout = 5s);
  // Kills the script at once, as a viewer that vanishes.
  void Kill();

  // The connection states reported so far, in order.
  std::vector<std::string> States() const;
  // What the script wrote to its error output.
  std::string Stderr() const;

 private:
  AiortcViewer() = default;
  base::Result<json::Value> Command(std::string_view op, json::Value fields,
                                    std::chrono::milliseconds timeout);
  // A command whose fields are all text and whose reply carries nothing.
  base::Result<void> Order(std::string_view op,
                           std::initializer_list<std::pair<std::string_view, std::string>> fields,
                           std::chrono::milliseconds timeout);
  // Waits on the event state until ready() holds (under the lock) or the time-out; false when the
  // script ended first or the time passed.
  template <typename Ready>
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds timeout, Ready ready);
  base::Error Failure(std::string_view what) const;
  void ReadEvents();
  void ReadErrors();
  void OnEvent(const json::Value& event);

  int pid_ = -1;
  int to_script_ = -1;
  int from_script_ = -1;
  int errors_ = -1;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::mutex write_mutex_;
  // Guarded by mutex_.
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, json::Value> replies_;
  std::vector<std::string> states_;
  std::vector<std::string> candidates_;
  std::optional<SelectedPair> selected_;
  std::deque<ChannelMessage> messages_;
  bool open_ = false;
  bool channel_closed_ = false;
  bool ended_ = false;  // the script's output has ended
  std::string stderr_;
  std::vector<std::string> bad_lines_;

  std::thread events_;
  std::thread errors_reader_;
};

}  // namespace velmora::webrtcviewer
