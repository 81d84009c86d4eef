// A fake link server for the tunnel's tests: the control and stream WebSocket endpoints on
// 127.0.0.1, driven from the test's own thread (scripted messages, raw text, binary, oversized
// messages, bursts, close codes, dropped TCP, withheld pongs), and a fault relay that freezes,
// delays or drops the bytes between the tunnel and any server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/http_client.h"
#include "internal/net/websocket.h"
#include "tests/linkserver/pump.h"
#include "tests/testkit/fake_server.h"

namespace velmora::linkserver {

using namespace std::chrono_literals;

// The server's side of one accepted WebSocket, used from the test's thread.
class Conn {
 public:
  struct Shared;
  explicit Conn(std::shared_ptr<Shared> shared) : s_(std::move(shared)) {}

  const testkit::RecordedRequest& Request() const;

  void SendText(std::string text);
  void SendBinary(std::string bytes);
  void Ping();
  // The close handshake with this code and reason.
  void Close(int code, std::string reason = {});
  // Drops the TCP connection without a close frame.
  void Drop();
  // While held, nothing more is read after the read in progress: the client's messages wait,
  // and its pings get no pong from then on. To withhold pongs at once, freeze a FaultRelay.
  void HoldReads(bool held);

  // The next message the client sent, none when none came in time or the connection ended.
  std::optional<net::WsMessage> Next(std::chrono::milliseconds timeout = 2s);
  // Waits for a text message that starts with the given prefix, skipping others.
  std::optional<std::string> NextText(std::string_view prefix,
                                      std::chrono::milliseconds timeout = 2s);
  // True once the connection ended within the time.
  bool WaitEnded(std::chrono::milliseconds timeout = 2s);
  // The close code the client sent; none when it sent none.
  std::optional<int> ClientCloseCode() const;

 private:
  std::shared_ptr<Shared> s_;
};

// One enrolment as the fake server sees it.
struct Enrolment {
  std::string id;
  std::string nonce;
  std::string code;
  std::string public_key;  // unpadded base64url, as claimed
  std::string fingerprint;
  std::string hostname;
  std::string os;
  std::string version;
  // "claimed", "confirmed", "approved", "refused", "expired" or "cancelled".
  std::string state;
  std::string device_id;  // once approved
};

// Answers one enrolment request; replaces the server's own answer for that request.
using EnrolHandler = testkit::HttpHandler;

class LinkServer {
 public:
  LinkServer();
  ~LinkServer();
  LinkServer(const LinkServer&) = delete;
  LinkServer& operator=(const LinkServer&) = delete;

  // "http://127.0.0.1:PORT", a server address in its written form.
  std::string Server() const;
  std::uint16_t port() const;

  // Replaces the nonce answer (a valid nonce by default).
  void AnswerNonce(testkit::ScriptedAnswer answer);
  // Replaces the unlink answer (none by default: the request gets the fake server's 404).
  void AnswerUnlink(testkit::ScriptedAnswer answer);

  // The control endpoint: accept with these extra answer headers, or refuse with an answer.
  // A refusal stays for the life of the server.
  void AcceptControl(net::Headers answer_headers = {});
  void RefuseControl(int status, std::string body);
  // A stream endpoint for one stream id.
  void AcceptStream(const std::string& stream_id);
  void RefuseStream(const std::string& stream_id, int status, std::string body = {});
  // A stream endpoint for one stream id that, once the client's first message (its ready frame)
  // came, runs Pump on the server's own thread, sending frames of at most `fragment` bytes (0:
  // each message in one frame), and then closes the stream with 1000. Its connection is not
  // handed out by NextStream. The result is empty when the stream ended before its first message.
  std::future<PumpResult> PumpStream(const std::string& stream_id, PumpOptions options,
                                     std::size_t fragment = 0);

  // The next accepted connection, none when none came in time.
  std::shared_ptr<Conn> NextControl(std::chrono::milliseconds timeout = 3s);
  std::shared_ptr<Conn> NextStream(std::chrono::milliseconds timeout = 3s);

  // The enrolment requests (info, claim, confirm, cancel, poll) are answered as a server does:
  // info accepts protocol 1 from release 1.0.0 with the server's Date; a claim of any code opens
  // an enrolment for the key it carries (account "Acme", workspace "Main", 600 seconds); confirm
  // and cancel check the key's signature and move the state; a poll gives the state, which the
  // test moves with Approve, Refuse and Expire. Each On* handler replaces one request's answer
  // (an empty one brings the server's own back); handlers run on the server's thread.
  void OnInfo(EnrolHandler handler);
  void OnClaim(EnrolHandler handler);
  void OnConfirm(EnrolHandler handler);
  void OnCancel(EnrolHandler handler);
  void OnPoll(EnrolHandler handler);
  void SetAccount(std::string account, std::string workspace, std::int64_t expires_in = 600);
  // Approving before the confirmation lets the first poll after it see the approval.
  void Approve(std::string device_id);
  void Refuse();
  void Expire();
  // The last enrolment claimed; none before the first claim.
  std::optional<Enrolment> LastEnrolment() const;

  // Upgrade requests seen so far on the path.
  std::vector<testkit::RecordedRequest> Requests(std::string_view path) const;

  struct State;
  struct EnrolState;

 private:
  void ServeEnrolment();

  std::shared_ptr<EnrolState> enrol_;
  // The server's handlers put into the state: it goes after the server has stopped.
  std::shared_ptr<State> state_;
  testkit::FakeServer server_;
};

// A TCP relay on 127.0.0.1 in front of a port, with faults on command.
class FaultRelay {
 public:
  explicit FaultRelay(std::uint16_t target_port);
  ~FaultRelay();
  FaultRelay(const FaultRelay&) = delete;
  FaultRelay& operator=(const FaultRelay&) = delete;

  std::uint16_t port() const;
  // Bytes of that direction are held (not lost) while frozen.
  void FreezeToServer(bool frozen);
  void FreezeToClient(bool frozen);
  // Each piece of data waits this long before it is passed on.
  void Delay(std::chrono::milliseconds delay);
  // Drops every relayed connection at once.
  void DropAll();
  int Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A valid nonce (32 random bytes as unpadded base64url).
std::string NewNonce();
// A valid device id ("d_" and 16 random bytes as unpadded base64url).
std::string NewDeviceID();
// An answer with a JSON body.
testkit::ScriptedAnswer JsonAnswer(int status, std::string body);
// The date as an HTTP Date header writes it.
std::string HttpDate(std::chrono::system_clock::time_point when);
// A valid stream id ("s_" and 16 random bytes as unpadded base64url).
std::string NewStreamID();
// An "open" message for the stream.
std::string OpenMessage(const std::string& stream_id, std::string_view kind = {},
                        std::string_view request_id = "r1");

}  // namespace velmora::linkserver
