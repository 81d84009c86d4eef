#include "internal/net/websocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

#include "internal/net/net_test_util.h"
#include "internal/net/read_ahead.h"
#include "internal/net/websocket_layers.h"
#include "tests/testkit/fake_server.h"
#include "tests/testkit/run.h"
#include "tests/testkit/test_ca.h"

namespace velmora::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using base::Result;
using base::Task;
using testing::TestDialer;
using testkit::FakeServer;
using testkit::RunTask;
using testkit::WsPeer;

// Echoes every message until the client closes.
Task<void> Echo(WsPeer& peer) {
  while (auto message = co_await peer.Read()) {
    if (!co_await peer.Send(message->type, message->data)) co_return;
  }
}

// Polls a value that the server's thread sets, letting the client's work run meanwhile.
template <typename F>
bool Eventually(boost::asio::io_context& io, F done) {
  for (int i = 0; i < 200 && !done(); ++i) {
    io.restart();
    io.poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class WebSocketTest : public ::testing::Test {
 protected:
  base::Context Background() { return base::Context::Background(io_.get_executor()); }

  Result<WebSocket> Dial(const FakeServer& server, const std::string& path,
                         WebSocketOptions options = {}) {
    return RunTask(io_,
                   WebSocket::Dial(Background(), dialer_, server.WsUrl(path), std::move(options)));
  }

  boost::asio::io_context io_;
  testkit::TestCa ca_;
  FakeServer server_{ca_.IssueLoopback()};
  Dialer dialer_ = TestDialer(ca_.pem());
};

TEST_F(WebSocketTest, SendsCustomHeadersAndCarriesMessages) {
  FakeServer plain;
  for (FakeServer* server : {&server_, &plain}) {
    server->WebSocket("/link/v1/control",
                      {.handler = Echo, .answer_headers = {{"Velmora-Screen", "1"}}});
    auto ws =
        Dial(*server, "/link/v1/control",
             {.headers = {{"Authorization", "VelmoraLink v=1"}, {"Velmora-Link-Protocol", "1"}}});
    ASSERT_TRUE(ws) << ws.error().Message();
    EXPECT_EQ(HeaderValue(ws->AnswerHeaders(), "velmora-screen"), "1");

    const auto request = server->Requests().at(0);
    EXPECT_EQ(request.Header("Authorization"), "VelmoraLink v=1");
    EXPECT_EQ(request.Header("Velmora-Link-Protocol"), "1");
    EXPECT_FALSE(request.Header("Sec-WebSocket-Extensions"));  // no compression offered

    const auto ctx = Background();
    for (const auto& [type, data] : {std::pair{WsType::kText, std::string("hello")},
                                     std::pair{WsType::kBinary, std::string("\0\1\2", 3)}}) {
      ASSERT_TRUE(RunTask(io_, ws->Write(ctx, type, data)));
      auto back = RunTask(io_, ws->Read(ctx));
      ASSERT_TRUE(back) << back.error().Message();
      EXPECT_EQ(back->type, type);
      EXPECT_EQ(back->data, data);
    }
    EXPECT_TRUE(RunTask(io_, ws->Close(ctx, 1000, "done")));
  }
}

TEST_F(WebSocketTest, RefusedUpgradeGivesTheAnswer) {
  server_.Answer("/revoked", {.status = 403, .body = R"({"error":"revoked"})"});
  server_.Answer("/long", {.status = 426, .body = std::string(5000, 'x')});
  struct Case {
    const char* path;
    int status;
    std::string body_start;
  };
  for (const Case& c : {Case{"/revoked", 403, R"({"error":"revoked"})"},
                        Case{"/long", 426, std::string(1024, 'x')}}) {
    auto ws = Dial(server_, c.path);
    ASSERT_FALSE(ws) << c.path;
    const auto* refused = base::As<RefusedUpgrade>(ws.error());
    ASSERT_NE(refused, nullptr) << c.path;
    EXPECT_EQ(refused->status, c.status);
    EXPECT_EQ(refused->body_start, c.body_start);
    EXPECT_EQ(HeaderValue(refused->headers, "Content-Type"), "application/json");
    EXPECT_EQ(KindOf(ws.error()), std::nullopt);
  }
}

TEST_F(WebSocketTest, ReadLimitIsPerMessage) {
  server_.WebSocket("/limit", {.handler = [](WsPeer& peer) -> Task<void> {
                      co_await peer.Send(WsType::kBinary, std::string(10, 'a'));
                      co_await peer.Send(WsType::kBinary, std::string(11, 'b'));
                      co_await peer.Read();
                    }});
  auto ws = Dial(server_, "/limit");
  ASSERT_TRUE(ws);
  ws->SetReadLimit(10);
  const auto ctx = Background();
  auto fits = RunTask(io_, ws->Read(ctx));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->data.size(), 10u);
  auto over = RunTask(io_, ws->Read(ctx));
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrMessageTooLarge));
}

// One buffer serves every message; a message one byte too long fails without breaking the close
// handshake, and the read limit still fails as in Read (no buffer payload).
TEST_F(WebSocketTest, ReadIntoReusesTheCallersBuffer) {
  std::atomic<int> client_code{0};
  server_.WebSocket("/into", {.handler = [&](WsPeer& peer) -> Task<void> {
                      co_await peer.Send(WsType::kBinary, "abc");
                      co_await peer.Send(WsType::kText, std::string(8, 't'));
                      co_await peer.Send(WsType::kBinary, "");
                      co_await peer.Send(WsType::kBinary, "12345678X");
                      while (co_await peer.Read()) {
                      }
                      client_code = peer.ClientCloseCode().value_or(-1);
                    }});
  auto ws = Dial(server_, "/into");
  ASSERT_TRUE(ws);
  const auto ctx = Background();
  std::array<char, 8> buffer{};
  struct Case {
    WsType type;
    std::string data;
  };
  for (const Case& c : {Case{WsType::kBinary, "abc"}, Case{WsType::kText, std::string(8, 't')},
                        Case{WsType::kBinary, ""}}) {
    auto read = RunTask(io_, ws->ReadInto(ctx, buffer));
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(read->type, c.type);
    EXPECT_EQ(std::string_view(buffer.data(), read->size), c.data);
  }
  auto over = RunTask(io_, ws->ReadInto(ctx, buffer));
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), ErrMessageTooLarge));
  const auto* payload = base::As<MessageOverBuffer>(over.error());
  ASSERT_NE(payload, nullptr) << over.error().Message();
  EXPECT_EQ(payload->type, WsType::kBinary);
  EXPECT_TRUE(RunTask(io_, ws->Close(ctx, 4400, "protocol_violation")));
  EXPECT_TRUE(Eventually(io_, [&] { return client_code != 0; }));
  EXPECT_EQ(client_code, 4400);

  server_.WebSocket("/limit", {.handler = [](WsPeer& peer) -> Task<void> {
                      co_await peer.Send(WsType::kBinary, "123456");
                      co_await peer.Read();
                    }});
  ws = Dial(server_, "/limit");
  ASSERT_TRUE(ws);
  ws->SetReadLimit(5);
  auto limited = RunTask(io_, ws->ReadInto(ctx, buffer));
  ASSERT_FALSE(limited);
  EXPECT_TRUE(base::Is(limited.error(), ErrMessageTooLarge));
  EXPECT_EQ(base::As<MessageOverBuffer>(limited.error()), nullptr);
}

// Counts the reads and writes that reach the stream under a WebSocket's framing.
class CountingStream final : public detail::StreamImpl {
 public:
  explicit CountingStream(detail::AnyStream next) : next_(std::move(next)) {}
  boost::asio::any_io_executor Executor() override { return next_.get_executor(); }
  void ReadSome(const detail::MutableBuffers& buffers, detail::IoHandler handler) override {
    ++reads;
    next_.Impl()->ReadSome(buffers, std::move(handler));
  }
  void WriteSome(const detail::ConstBuffers& buffers, detail::IoHandler handler) override {
    ++writes;
    next_.Impl()->WriteSome(buffers, std::move(handler));
  }
  void Close() override { next_.Close(); }

  int reads = 0;
  int writes = 0;

 private:
  detail::AnyStream next_;
};

std::shared_ptr<CountingStream> CountUnder(WebSocket& ws) {
  auto counter = std::make_shared<CountingStream>(detail::FramedStream(ws));
  detail::FramedStream(ws) = detail::AnyStream(counter);
  return counter;
}

// A message up to the write buffer leaves in one write of the stream below, its header included;
// a message that the server sends as one frame is read in with at most two reads (the frame's
// header with the payload's start, then the rest straight into the caller's buffer).
TEST_F(WebSocketTest, MessagesLeaveInOnePieceAndComeInWithFewReads) {
  FakeServer plain;
  std::atomic<int> echoed{0};
  plain.WebSocket("/echo", {.handler = [&](WsPeer& peer) -> Task<void> {
                    peer.SetFragment(0);
                    while (auto message = co_await peer.Read()) {
                      const bool sent = co_await peer.Send(message->type, message->data);
                      if (!sent) co_return;
                      ++echoed;
                    }
                  }});
  struct Case {
    std::size_t write_buffer;  // 0: never set
    std::size_t size;
    int writes;
    int reads;
  };
  for (const Case& c : {Case{0, 32768, 8, 2}, Case{32768, 32768, 1, 2}, Case{32768, 40000, 2, 2},
                        Case{32768, 100, 1, 1}}) {
    auto ws = Dial(plain, "/echo");
    ASSERT_TRUE(ws);
    if (c.write_buffer != 0) ws->SetWriteBuffer(c.write_buffer);
    const auto counter = CountUnder(*ws);
    std::string data(c.size, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    const int before = echoed;
    ASSERT_TRUE(RunTask(io_, ws->Write(WsType::kBinary, data))) << c.size;
    EXPECT_EQ(counter->writes, c.writes) << c.write_buffer << " " << c.size;

    // Once the whole echo waits on this side, only the frame decides the reads.
    ASSERT_TRUE(Eventually(io_, [&] { return echoed > before; }));
    std::vector<char> buffer(c.size + 1);
    auto back = RunTask(io_, ws->ReadInto(buffer));
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_EQ(std::string_view(buffer.data(), back->size), data);
    EXPECT_LE(counter->reads, c.reads) << c.write_buffer << " " << c.size;
  }
}

std::string AcceptKey(std::string_view key) {
  const std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_Digest(input.data(), input.size(), digest.data(), &size, EVP_sha1(), nullptr);
  std::array<unsigned char, 64> text{};
  const int n = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(size));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(n));
}

// A server whose 101 answer (with a long header) and first message leave in one write, and which
// then takes the client's first message: the bytes that came with the answer are read first, a
// message written before they are all read still goes out, and nothing of the handshake stays
// under the framing.
TEST_F(WebSocketTest, BytesThatCameWithTheAnswerAndTheFirstWrite) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string first(6000, 'f');
  std::string received;
  asio::co_spawn(
      server_io,
      [&]() -> Task<void> {
        auto [aec, socket] = co_await acceptor.async_accept(kAwait);
        if (aec) co_return;
        std::string request;
        auto [rec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(request),
                                                        "\r\n\r\n", kAwait);
        if (rec) co_return;
        constexpr std::string_view kName = "Sec-WebSocket-Key: ";
        const auto at = request.find(kName) + kName.size();
        const std::string key = request.substr(at, request.find("\r\n", at) - at);
        std::string out =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
            AcceptKey(key) + "\r\nX-Padding: " + std::string(3000, 'p') + "\r\n\r\n";
        out += {'\x82', 126, static_cast<char>(first.size() >> 8),
                static_cast<char>(first.size() & 0xff)};
        out += first;
        auto [wec, w] = co_await asio::async_write(socket, asio::buffer(out), kAwait);
        if (wec) co_return;
        // The client's frame: a short masked binary message.
        std::array<unsigned char, 6> head{};
        auto [hec, h] = co_await asio::async_read(socket, asio::buffer(head), kAwait);
        if (hec || head[0] != 0x82 || (head[1] & 0x80) == 0) co_return;
        std::string payload(static_cast<std::size_t>(head[1] & 0x7f), '\0');
        auto [pec, p] = co_await asio::async_read(socket, asio::buffer(payload), kAwait);
        if (pec) co_return;
        for (std::size_t i = 0; i < payload.size(); ++i) {
          payload[i] = static_cast<char>(payload[i] ^ head[2 + i % 4]);
        }
        received = payload;
      },
      asio::detached);
  std::thread server([&] { server_io.run_for(std::chrono::seconds(5)); });

  const std::string url =
      "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/raw";
  auto ws = RunTask(io_, WebSocket::Dial(Background(), dialer_, url, {}));
  ASSERT_TRUE(ws) << ws.error().Message();
  EXPECT_TRUE(RunTask(io_, ws->Write(WsType::kBinary, "hello")));
  std::vector<char> buffer(8000);
  auto read = RunTask(io_, ws->ReadInto(buffer));
  ASSERT_TRUE(read) << read.error().Message();
  EXPECT_EQ(std::string_view(buffer.data(), read->size), first);
  const auto* ahead = dynamic_cast<detail::ReadAhead*>(detail::FramedStream(*ws).Impl().get());
  EXPECT_TRUE(ahead != nullptr && ahead->Next().Impl() == detail::BottomStream(*ws).Impl());
  server.join();
  EXPECT_EQ(received, "hello");
}

// The operations without a bound end when the connection is cut, and say so.
TEST_F(WebSocketTest, UnboundedOperationsEndWithACut) {
  server_.WebSocket("/quiet",
                    {.handler = [](WsPeer& peer) -> Task<void> { co_await peer.Read(); }});
  auto ws = Dial(server_, "/quiet");
  ASSERT_TRUE(ws);
  boost::asio::steady_timer timer(io_, std::chrono::milliseconds(20));
  timer.async_wait([&ws](auto) { ws->Cut(); });
  std::array<char, 16> buffer{};
  auto read = RunTask(io_, ws->ReadInto(buffer));
  ASSERT_FALSE(read);
  EXPECT_TRUE(base::Is(read.error(), ErrWebSocketClosed)) << read.error().Message();
  auto write = RunTask(io_, ws->Write(WsType::kBinary, "late"));
  ASSERT_FALSE(write);
  EXPECT_TRUE(base::Is(write.error(), ErrWebSocketClosed)) << write.error().Message();
}

TEST_F(WebSocketTest, PingsAndPongsAreSeenBothWays) {
  server_.WebSocket("/ping", {.handler = [](WsPeer& peer) -> Task<void> {
                      co_await peer.Ping("from-server");
                      if (!co_await peer.Read()) co_return;  // the client's report request
                      std::string seen = "pings:";
                      for (const auto& p : peer.PingsSeen()) seen += p + ",";
                      seen += " pongs:";
                      for (const auto& p : peer.PongsSeen()) seen += p + ",";
                      co_await peer.Send(WsType::kText, seen);
                      co_await peer.Read();
                    }});
  std::vector<std::string> pings, pongs;
  auto ws = Dial(server_, "/ping",
                 {.on_ping = [&](std::string_view p) { pings.emplace_back(p); },
                  .on_pong = [&](std::string_view p) { pongs.emplace_back(p); }});
  ASSERT_TRUE(ws);
  const auto ctx = Background();
  auto ping_then_ask = [&]() -> Task<Result<void>> {
    auto pinged = co_await ws->Ping(ctx.WithTimeout(std::chrono::seconds(5)));
    if (!pinged) co_return pinged;
    co_return co_await ws->Write(ctx, WsType::kText, "report");
  };
  auto [report, pinged] = RunTask(io_, [&]() -> Task<std::tuple<Result<WsMessage>, Result<void>>> {
    co_return co_await (ws->Read(ctx) && ping_then_ask());
  }());
  ASSERT_TRUE(pinged) << pinged.error().Message();
  ASSERT_TRUE(report) << report.error().Message();
  EXPECT_EQ(pings, std::vector<std::string>{"from-server"});
  ASSERT_EQ(pongs.size(), 1u);
  EXPECT_EQ(report->data, "pings:" + pongs[0] + ", pongs:from-server,");
}

TEST_F(WebSocketTest, UnansweredPingFailsAndLeavesTheConnection) {
  server_.WebSocket("/silent", {.handler = [](WsPeer& peer) -> Task<void> {
                      co_await peer.Sleep(std::chrono::milliseconds(300));
                      co_await Echo(peer);
                    }});
  auto ws = Dial(server_, "/silent");
  ASSERT_TRUE(ws);
  const auto ctx = Background();
  auto ping_then_write = [&]() -> Task<Result<void>> {
    auto pinged = co_await ws->Ping(ctx.WithTimeout(std::chrono::milliseconds(50)));
    EXPECT_FALSE(pinged);
    if (!pinged) {
      EXPECT_EQ(KindOf(pinged.error()), FailureKind::kTimeout);
    }
    co_return co_await ws->Write(ctx, WsType::kText, "still here");
  };
  auto [echo, written] = RunTask(io_, [&]() -> Task<std::tuple<Result<WsMessage>, Result<void>>> {
    co_return co_await (ws->Read(ctx) && ping_then_write());
  }());
  ASSERT_TRUE(written);
  ASSERT_TRUE(echo) << echo.error().Message();
  EXPECT_EQ(echo->data, "still here");
}

TEST_F(WebSocketTest, CloseCodesBothWays) {
  std::atomic<int> client_code{0};
  server_.WebSocket("/client-closes", {.handler = [&](WsPeer& peer) -> Task<void> {
                      while (co_await peer.Read()) {
                      }
                      client_code = peer.ClientCloseCode().value_or(-1);
                    }});
  server_.WebSocket("/server-closes", {.handler = [](WsPeer& peer) -> Task<void> {
                      co_await peer.Close(4403, "revoked");
                    }});
  const auto ctx = Background();

  auto ws = Dial(server_, "/client-closes");
  ASSERT_TRUE(ws);
  EXPECT_TRUE(RunTask(io_, ws->Close(ctx, 4400, "protocol_violation")));
  EXPECT_TRUE(Eventually(io_, [&] { return client_code != 0; }));
  EXPECT_EQ(client_code, 4400);

  ws = Dial(server_, "/server-closes");
  ASSERT_TRUE(ws);
  auto read = RunTask(io_, ws->Read(ctx));
  ASSERT_FALSE(read);
  const auto* close = base::As<PeerClose>(read.error());
  ASSERT_NE(close, nullptr) << read.error().Message();
  EXPECT_EQ(close->code, 4403);
  EXPECT_EQ(close->reason, "revoked");
  EXPECT_EQ(ws->PeerCloseCode(), 4403);
}

TEST_F(WebSocketTest, CutClosesWithoutHandshake) {
  std::atomic<int> client_code{0};
  server_.WebSocket("/client-cuts", {.handler = [&](WsPeer& peer) -> Task<void> {
                      while (co_await peer.Read()) {
                      }
                      client_code = peer.ClientCloseCode().value_or(-1);
                    }});
  server_.WebSocket("/server-cuts", {.handler = [](WsPeer& peer) -> Task<void> {
                      peer.Cut();
                      co_return;
                    }});
  const auto ctx = Background();

  auto ws = Dial(server_, "/client-cuts");
  ASSERT_TRUE(ws);
  ws->Cut();
  EXPECT_TRUE(Eventually(io_, [&] { return client_code != 0; }));
  EXPECT_EQ(client_code, -1);

  ws = Dial(server_, "/server-cuts");
  ASSERT_TRUE(ws);
  auto read = RunTask(io_, ws->Read(ctx));
  ASSERT_FALSE(read);
  EXPECT_EQ(base::As<PeerClose>(read.error()), nullptr);
  EXPECT_EQ(KindOf(read.error()), FailureKind::kReset) << read.error().Message();
  EXPECT_EQ(ws->PeerCloseCode(), std::nullopt);
}

TEST_F(WebSocketTest, ClosingTheRawConnectionsEndsAPendingRead) {
  server_.WebSocket("/quiet",
                    {.handler = [](WsPeer& peer) -> Task<void> { co_await peer.Read(); }});
  auto raw = std::make_shared<RawConns>();
  auto ws = Dial(server_, "/quiet", {.raw = raw});
  ASSERT_TRUE(ws);
  boost::asio::steady_timer timer(io_, std::chrono::milliseconds(20));
  timer.async_wait([raw](auto) { raw->Close(); });
  auto read = RunTask(io_, ws->Read(Background()));
  EXPECT_FALSE(read);

  // A dial into a record that is already closed cannot open anything.
  auto late = Dial(server_, "/quiet", {.raw = raw});
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace velmora::net
