// The WebSocket client of the tunnel: dialled through the dialer (HTTP/1.1, proxies, no redirect
// followed), with custom request headers, no compression, the answer of a refused upgrade, a read
// limit per message, callbacks on every ping and pong, pings that wait for their pong, close
// frames with code and reason, and an immediate close without handshake.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/net/dialer.h"
#include "internal/net/http_client.h"
#include "internal/net/raw_conns.h"

namespace velmora::net {

namespace detail {
struct WebSocketAccess;
}  // namespace detail

enum class WsType { kText, kBinary };

struct WsMessage {
  WsType type = WsType::kBinary;
  std::string data;
};

// What ReadInto put in the caller's buffer.
struct WsRead {
  WsType type = WsType::kBinary;
  std::size_t size = 0;
};

// The payload of a ReadInto error (which wraps ErrMessageTooLarge) when the message did not fit
// the caller's buffer. The rest of the message stays unread: only Close or Cut are left.
struct MessageOverBuffer {
  WsType type = WsType::kBinary;
};

// The payload of a dial's error when the server answered the upgrade with anything but a valid
// 101. Never set for a proxy's answer: that is a proxy failure (failure.h).
struct RefusedUpgrade {
  int status = 0;
  Headers headers;
  // At most the dial's body limit.
  std::string body_start;
};

// The payload of a read's error when the peer sent a close frame.
struct PeerClose {
  int code = 0;
  std::string reason;
};

// A message over the read limit; the connection is then closed with 1009.
inline const base::Error ErrMessageTooLarge("a WebSocket message larger than the read limit");
// The connection was closed on this side (Cut, or a bound that ran out).
inline const base::Error ErrWebSocketClosed("the WebSocket is closed");

struct WebSocketOptions {
  // Request headers, each name once.
  Headers headers;
  // Called for every ping received (the pong goes out all the same) and every pong received.
  std::function<void(std::string_view payload)> on_ping;
  std::function<void(std::string_view payload)> on_pong;
  // Receives each TCP connection that the dial opens.
  std::shared_ptr<RawConns> raw;
  std::size_t header_limit = 16384;
  // How much of a refused upgrade's body is kept.
  std::size_t refused_body_limit = 1024;
  // Whether a refused upgrade's body is read, by its status (none: every one); a body the caller
  // has no use for is not waited for.
  std::function<bool(int status)> read_refused_body;
};

class WebSocket {
 public:
  // A ws:// or wss:// URL. The context bounds the whole dial. A refused upgrade fails with a
  // RefusedUpgrade payload; failures before any answer carry a network failure.
  static base::Task<base::Result<WebSocket>> Dial(const base::Context& ctx, const Dialer& dialer,
                                                  std::string url, WebSocketOptions options);

  WebSocket(WebSocket&&) noexcept;
  WebSocket& operator=(WebSocket&&) noexcept;
  ~WebSocket();  // cuts the connection

  // The headers of the server's 101 answer.
  const Headers& AnswerHeaders() const;

  void SetReadLimit(std::size_t bytes);

  // Messages of up to this many bytes leave in one write together with their header (a client
  // masks each message in this buffer); longer ones leave in pieces of this size. The frames on
  // the wire are the same either way. 4096 until set; applies from the next message.
  void SetWriteBuffer(std::size_t bytes);

  // One whole message. Pings and pongs are seen (and pongs for Ping matched) only while a Read
  // is pending. When the context ends first, the connection is cut.
  base::Task<base::Result<WsMessage>> Read(const base::Context& ctx);

  // As Read, into a buffer that the caller reuses, so that no message allocates. A message longer
  // than the buffer fails with a MessageOverBuffer payload; the read limit applies as in Read.
  base::Task<base::Result<WsRead>> ReadInto(const base::Context& ctx, std::span<char> buffer);

  // One message; at most one Write at a time. When the context ends first, the connection is cut.
  base::Task<base::Result<void>> Write(const base::Context& ctx, WsType type,
                                       std::string_view data);

  // ReadInto and Write with no bound of their own, so that a message costs no registration: they
  // end when the connection is cut (Cut, or a bound that the caller keeps for the connection), and
  // then fail with ErrWebSocketClosed.
  base::Task<base::Result<WsRead>> ReadInto(std::span<char> buffer);
  base::Task<base::Result<void>> Write(WsType type, std::string_view data);

  // Sends a ping and waits for its pong until the context ends. A ping whose frame cannot be
  // written in time stays queued; it never cuts the connection.
  base::Task<base::Result<void>> Ping(const base::Context& ctx);

  // The close handshake: sends code and reason, waits for the peer's close frame. When the
  // context ends first, the connection is cut.
  base::Task<base::Result<void>> Close(const base::Context& ctx, int code, std::string_view reason);

  // Closes the TCP connection at once, without a close frame.
  void Cut();

  // The close code that the peer sent; none while it sent none.
  std::optional<int> PeerCloseCode() const;

  struct Impl;

 private:
  friend struct detail::WebSocketAccess;
  explicit WebSocket(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace velmora::net
