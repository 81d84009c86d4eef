// An in-process HTTP and HTTPS server for tests, on 127.0.0.1 and a thread of its own: scripted
// answers by path (status, content type, raw body, Date, extra headers, delay), WebSocket
// endpoints run by a handler per connection, and a record of every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/net/http_client.h"
#include "internal/net/websocket.h"
#include "tests/testkit/test_ca.h"

namespace velmora::testkit {

struct ScriptedAnswer {
  int status = 200;
  std::string reason;                             // empty: the standard text of the status
  std::string content_type = "application/json";  // empty: no Content-Type
  std::string body;
  std::optional<std::string> date;  // the Date header as written
  net::Headers headers;
  std::chrono::milliseconds delay{0};  // before anything is written
  bool no_length = false;              // body ends when the connection closes
};

struct RecordedRequest {
  std::string method;
  std::string target;
  net::Headers headers;
  std::string body;

  std::optional<std::string_view> Header(std::string_view name) const {
    return net::HeaderValue(headers, name);
  }
};

// The server's side of one WebSocket, used by a handler on the server's thread.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual const RecordedRequest& Request() const = 0;
  // None once the connection closed or failed (ClientCloseCode tells a close frame).
  virtual base::Task<std::optional<net::WsMessage>> Read() = 0;
  virtual base::Task<bool> Send(net::WsType type, std::string data) = 0;
  // As Send, from the caller's bytes, which must stay until it is done.
  virtual base::Task<bool> SendFrom(net::WsType type, std::string_view data) = 0;
  // Some bytes of the current or next message (of either type) into the caller's buffer; none
  // once the connection closed or failed.
  virtual base::Task<std::optional<std::size_t>> ReadSome(std::span<char> buffer) = 0;
  // Messages sent from now on go out in frames of at most this many bytes; 0 sends every message
  // as one frame. Frames of 4096 bytes until set.
  virtual void SetFragment(std::size_t bytes) = 0;
  virtual base::Task<bool> Ping(std::string payload) = 0;
  // The close handshake with this code and reason.
  virtual base::Task<void> Close(int code, std::string reason) = 0;
  // Drops the TCP connection without a close frame.
  virtual void Cut() = 0;
  // Waits the given time (pings are not answered meanwhile, since nothing reads).
  virtual base::Task<void> Sleep(std::chrono::milliseconds time) = 0;
  virtual std::optional<int> ClientCloseCode() const = 0;
  // Payloads of the pings and pongs that the client sent, seen while reading.
  virtual std::vector<std::string> PingsSeen() const = 0;
  virtual std::vector<std::string> PongsSeen() const = 0;
};

// Runs on the server's thread; the connection ends (cut) when it returns.
using WsHandler = std::function<base::Task<void>(WsPeer& peer)>;

// Answers one request as it comes, on the server's thread; it must not block.
using HttpHandler = std::function<ScriptedAnswer(const RecordedRequest& request)>;

struct WsEndpoint {
  WsHandler handler;
  net::Headers answer_headers;  // added to the 101 answer
};

class FakeServer {
 public:
  // Plain HTTP when cert is none.
  explicit FakeServer(std::optional<CertKey> cert = std::nullopt);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const;
  // scheme://127.0.0.1:port + path, with https/wss when the server has a certificate.
  std::string Url(std::string_view path) const;
  std::string WsUrl(std::string_view path) const;

  // A scripted answer for the path (the target without its query); it also refuses an upgrade.
  void Answer(const std::string& path, ScriptedAnswer answer);
  void WebSocket(const std::string& path, WsEndpoint endpoint);
  // A handler for the path, asked when no scripted answer is set for it.
  void Handle(const std::string& path, HttpHandler handler);

  std::vector<RecordedRequest> Requests() const;
  // Connections accepted so far (also those that sent no request).
  int Connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::testkit
