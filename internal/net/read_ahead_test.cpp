#include "internal/net/read_ahead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/net/net_test_util.h"
#include "internal/net/websocket.h"
#include "internal/net/websocket_layers.h"
#include "tests/testkit/fake_server.h"
#include "tests/testkit/run.h"
#include "tests/testkit/test_ca.h"

namespace velmora::net {
namespace {

namespace asio = boost::asio;
using base::Task;
using detail::AnyStream;
using detail::error_code;
using detail::ReadAhead;
using testkit::FakeServer;
using testkit::RunTask;
using testkit::WsPeer;

std::string Pattern(std::size_t size, std::size_t seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed) >> 3);
  return out;
}

// Hands out a fixed byte string in pieces of the given sizes (each read gets at most what is
// left of its piece), then end of file; records the size of every read it was offered.
class Script final : public detail::StreamImpl {
 public:
  Script(asio::io_context& io, std::string data, std::vector<std::size_t> pieces)
      : io_(io), data_(std::move(data)), pieces_(std::move(pieces)) {}
  asio::any_io_executor Executor() override { return io_.get_executor(); }
  void ReadSome(const detail::MutableBuffers& buffers, detail::IoHandler handler) override {
    std::size_t offered = 0;
    for (const auto& b : buffers) offered += b.size();
    offered_.push_back(offered);
    if (at_ == data_.size()) {
      asio::post(io_, asio::append(std::move(handler), asio::error::eof, std::size_t{0}));
      return;
    }
    std::size_t left = std::min(piece_left_ != 0 ? piece_left_ : NextPiece(), data_.size() - at_);
    std::size_t n = 0;
    for (const auto& b : buffers) {
      const std::size_t take = std::min(b.size(), left);
      std::copy_n(data_.data() + at_, take, static_cast<char*>(b.data()));
      at_ += take;
      left -= take;
      n += take;
    }
    piece_left_ = left;
    asio::post(io_, asio::append(std::move(handler), error_code{}, n));
  }
  void WriteSome(const detail::ConstBuffers&, detail::IoHandler handler) override {
    asio::post(io_, asio::append(std::move(handler), error_code{}, std::size_t{0}));
  }
  void Close() override {}

  std::vector<std::size_t> offered_;

 private:
  std::size_t NextPiece() {
    if (pieces_.empty()) return data_.size();
    const std::size_t piece = pieces_[next_++ % pieces_.size()];
    return piece;
  }

  asio::io_context& io_;
  std::string data_;
  std::vector<std::size_t> pieces_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  std::size_t piece_left_ = 0;
};

// Reads of a framing's kinds (a head's small read, a payload's rest, a read larger than the
// spill buffer), in turn, across pieces that end on and beside the buffer's edges: every byte
// comes out once and in order, the error comes after the last byte, and a large read made while
// nothing is held reaches the connection with its own size.
TEST(ReadAheadTest, BytesComeOutUnchangedAcrossBufferEdges) {
  constexpr std::size_t kSize = 64;
  struct Case {
    std::vector<std::size_t> pieces;
    std::vector<std::size_t> reads;
  };
  const std::vector<Case> cases = {
      {{kSize}, {2, 14, 200}},
      {{kSize - 1, 1}, {1, kSize, 3}},
      {{kSize + 1}, {kSize - 1, 2, kSize * 3}},
      {{1}, {2, 2, kSize}},
      {{1000}, {10, 500, 7}},
      {{3, kSize * 2, 5}, {kSize * 2, 1, 63, 64, 65}},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    const std::string data = Pattern(3000, c.pieces[0]);
    auto script = std::make_shared<Script>(io, data, c.pieces);
    auto ahead = std::make_shared<ReadAhead>(AnyStream(script), kSize);
    AnyStream stream(ahead);
    std::string out;
    error_code last;
    for (std::size_t i = 0; !last; ++i) {
      const std::size_t want = c.reads[i % c.reads.size()];
      std::vector<char> buffer(want);
      const bool held = ahead->Held() != 0;
      const std::size_t offered_before = script->offered_.size();
      std::size_t got = 0;
      stream.async_read_some(asio::buffer(buffer), [&](error_code ec, std::size_t n) {
        last = ec;
        got = n;
      });
      io.restart();
      io.run();
      out.append(buffer.data(), got);
      if (!held && want >= kSize && !last) {
        ASSERT_EQ(script->offered_.size(), offered_before + 1);
        EXPECT_EQ(script->offered_.back(), want);
      }
      if (last) {
        EXPECT_EQ(got, 0u);
      }
    }
    EXPECT_EQ(last, asio::error::eof);
    EXPECT_EQ(out, data) << c.pieces[0];
  }
}

// Counts the reads that reach the connection.
class Counting final : public detail::StreamImpl {
 public:
  explicit Counting(AnyStream next) : next_(std::move(next)) {}
  asio::any_io_executor Executor() override { return next_.get_executor(); }
  void ReadSome(const detail::MutableBuffers& buffers, detail::IoHandler handler) override {
    ++reads;
    next_.Impl()->ReadSome(buffers, std::move(handler));
  }
  void WriteSome(const detail::ConstBuffers& buffers, detail::IoHandler handler) override {
    next_.Impl()->WriteSome(buffers, std::move(handler));
  }
  void Close() override { next_.Close(); }
  std::atomic<int> reads = 0;

 private:
  AnyStream next_;
};

// Messages of sizes on and beside the spill buffer's edges, sent in 4 KiB frames and as single
// frames, through a real WebSocket over plain TCP and TLS: each message comes back whole and
// unchanged, the server reads the client's messages unchanged, and over TCP a run of small frames
// costs far fewer reads of the connection than it has frames.
TEST(ReadAheadTest, WebSocketMessagesUnchangedAndSmallFramesReadTogether) {
  testkit::TestCa ca;
  FakeServer tls{ca.IssueLoopback()};
  FakeServer plain;
  const std::vector<std::size_t> sizes = {
      1,       4095, 4096, 4097, detail::kReadAhead - 1, detail::kReadAhead, detail::kReadAhead + 1,
      300'000, 2};
  std::atomic<bool> all_sent{false};
  std::atomic<bool> echoed_right{true};
  for (FakeServer* server : {&plain, &tls}) {
    for (const std::size_t fragment : {std::size_t{4096}, std::size_t{0}}) {
      all_sent = false;
      server->WebSocket("/m", {.handler = [&, fragment](WsPeer& peer) -> Task<void> {
                          peer.SetFragment(fragment);
                          for (std::size_t i = 0; i < sizes.size(); ++i) {
                            if (!co_await peer.Send(WsType::kBinary, Pattern(sizes[i], i))) {
                              co_return;
                            }
                          }
                          all_sent = true;
                          auto back = co_await peer.Read();
                          if (!back || back->data != Pattern(70'000, 9)) echoed_right = false;
                          co_await peer.Read();
                        }});
      asio::io_context io;
      const Dialer dialer = testing::TestDialer(ca.pem());
      auto ws = RunTask(io, WebSocket::Dial(base::Context::Background(io.get_executor()), dialer,
                                            server->WsUrl("/m"), {}));
      ASSERT_TRUE(ws) << ws.error().Message();
      ws->SetReadLimit(1 << 20);
      auto& framed = detail::FramedStream(*ws);
      auto* ahead = dynamic_cast<ReadAhead*>(framed.Impl().get());
      ASSERT_NE(ahead, nullptr);
      ASSERT_EQ(ahead->Next().Impl(), detail::BottomStream(*ws).Impl());
      ASSERT_EQ(ahead->Held(), 0u);
      // A fresh read-ahead over a counter, put in before anything is held.
      auto counter = std::make_shared<Counting>(ahead->Next());
      framed = AnyStream(std::make_shared<ReadAhead>(AnyStream(counter)));
      for (int i = 0; i < 500 && !all_sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(all_sent);
      std::vector<char> buffer(1 << 20);
      std::size_t frames = 0;
      for (std::size_t i = 0; i < sizes.size(); ++i) {
        auto read = RunTask(io, ws->ReadInto(buffer));
        ASSERT_TRUE(read) << read.error().Message();
        EXPECT_EQ(std::string_view(buffer.data(), read->size), Pattern(sizes[i], i)) << sizes[i];
        frames += fragment == 0 ? 1 : (sizes[i] + fragment - 1) / fragment;
      }
      // Over TLS a read gives at most one record, and this server writes a record per frame.
      if (fragment != 0 && server == &plain) {
        EXPECT_LT(counter->reads * 4, static_cast<int>(frames)) << frames;
      }
      ASSERT_TRUE(RunTask(io, ws->Write(WsType::kBinary, Pattern(70'000, 9))));
      ASSERT_TRUE(RunTask(io, ws->Close(base::Context::Background(io.get_executor()), 1000, "")));
      EXPECT_TRUE(echoed_right);
    }
  }
}

}  // namespace
}  // namespace velmora::net
