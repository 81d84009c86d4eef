// The data channel's carrier over a channel of the test's own: frames in order, the queue that
// holds the reader back, the close that runs once and drains first.
#include "internal/media/direct/carrier.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "internal/screenproto/frame.h"

namespace velmora::media::direct {
namespace {

using namespace std::chrono_literals;

class FakeChannel final : public Channel {
 public:
  base::Result<void> Send(std::span<const std::uint8_t> message) override {
    const std::lock_guard lock(mu_);
    if (refuse_) return base::Fail("the stack refused it");
    sent_.emplace_back(message.begin(), message.end());
    return {};
  }
  std::uint64_t BufferedAmount() const override {
    const std::lock_guard lock(mu_);
    ++looks_;
    if (drains_after_ >= 0 && looks_ > drains_after_) return 0;
    return buffered_;
  }
  void Close() override {
    const std::lock_guard lock(mu_);
    ++closes_;
  }

  void Buffered(std::uint64_t amount, int drains_after = -1) {
    const std::lock_guard lock(mu_);
    buffered_ = amount;
    drains_after_ = drains_after;
    looks_ = 0;
  }
  void Refuse() {
    const std::lock_guard lock(mu_);
    refuse_ = true;
  }
  int Looks() const {
    const std::lock_guard lock(mu_);
    return looks_;
  }
  int Closes() const {
    const std::lock_guard lock(mu_);
    return closes_;
  }
  std::size_t Sent() const {
    const std::lock_guard lock(mu_);
    return sent_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> sent_;
  std::uint64_t buffered_ = 0;
  int drains_after_ = -1;
  mutable int looks_ = 0;
  int closes_ = 0;
  bool refuse_ = false;
};

// Runs the carrier's close jobs where the test can wait for them.
struct Offloaded {
  std::vector<std::thread> threads;
  Offload offload() {
    return [this](std::function<void()> job) { threads.emplace_back(std::move(job)); };
  }
  void Join() {
    for (auto& each : threads) each.join();
    threads.clear();
  }
  ~Offloaded() { Join(); }
};

std::vector<std::uint8_t> frame(std::uint8_t code, std::size_t payload) {
  std::vector<std::uint8_t> out{
      code, static_cast<std::uint8_t>(payload >> 24), static_cast<std::uint8_t>(payload >> 16),
      static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload)};
  out.resize(5 + payload, 0x5a);
  return out;
}

template <typename T>
T run(boost::asio::io_context& io, base::Task<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return result.get();
}

const FlushTimings kShort{.look = 1ms, .limit = 50ms, .grace = 1ms};

TEST(Carrier, MessagesAreReadInOrderAsWholeFramesAndTheCloseEndsTheReading) {
  boost::asio::io_context io;
  auto dc = std::make_shared<FakeChannel>();
  Offloaded jobs;
  const auto under = newCarrier(dc, jobs.offload(), kShort);
  ASSERT_TRUE(under->push(frame(1, 0)));
  ASSERT_TRUE(under->push(frame(2, 32763)));
  ASSERT_TRUE(under->push({}));  // a text message
  ASSERT_TRUE(under->push(frame(3, 1)));

  auto first = run(io, under->Recv());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 5U);
  auto second = run(io, under->Recv());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 32768U);
  auto text = run(io, under->Recv());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(screenproto::WordOf(text.error()), screenproto::kBadLength);

  ASSERT_TRUE(under->Close().has_value());
  // What was in before the close may still be read; then the end of input.
  for (int reads = 0; reads < 2; ++reads) {
    auto next = run(io, under->Recv());
    if (!next) {
      EXPECT_TRUE(base::Is(next.error(), ErrEndOfInput));
      break;
    }
  }
  EXPECT_FALSE(under->push(frame(4, 0)));
}

TEST(Carrier, AFullQueueHoldsTheReaderBackUntilRoomOrTheClose) {
  boost::asio::io_context io;
  auto dc = std::make_shared<FakeChannel>();
  Offloaded jobs;
  const auto under = newCarrier(dc, jobs.offload(), kShort);
  for (std::size_t n = 0; n < carrier::kQueue; ++n) ASSERT_TRUE(under->push(frame(1, 0)));

  std::promise<bool> held;
  auto pushed = held.get_future();
  std::thread reader([&] { held.set_value(under->push(frame(9, 0))); });
  EXPECT_EQ(pushed.wait_for(20ms), std::future_status::timeout);
  ASSERT_TRUE(run(io, under->Recv()).has_value());
  EXPECT_TRUE(pushed.get());
  reader.join();

  std::promise<bool> second;
  auto dropped = second.get_future();
  std::thread waiting([&] { second.set_value(under->push(frame(9, 0))); });
  EXPECT_EQ(dropped.wait_for(20ms), std::future_status::timeout);
  (void)under->Close();
  EXPECT_FALSE(dropped.get());
  waiting.join();
}

TEST(Carrier, SendsGoOutUntilTheCloseAndTheStacksErrorIsGiven) {
  boost::asio::io_context io;
  auto dc = std::make_shared<FakeChannel>();
  Offloaded jobs;
  const auto under = newCarrier(dc, jobs.offload(), kShort);
  const auto one = frame(1, 3);
  EXPECT_TRUE(run(io, under->Send(one)).has_value());
  EXPECT_EQ(dc->Sent(), 1U);
  dc->Refuse();
  const auto refused = run(io, under->Send(one));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "the stack refused it");
  (void)under->Close();
  const auto closed = run(io, under->Send(one));
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), ErrChannelClosed));
  EXPECT_EQ(closed.error().Message(), "the data channel is closed");
}

TEST(Carrier, CongestedOnlyAboveFourMebibytes) {
  auto dc = std::make_shared<FakeChannel>();
  Offloaded jobs;
  const auto under = newCarrier(dc, jobs.offload(), kShort);
  for (const auto& [buffered, congested] :
       std::vector<std::pair<std::uint64_t, bool>>{{0, false}, {4194304, false}, {4194305, true}}) {
    dc->Buffered(buffered);
    EXPECT_EQ(under->Congested(), congested) << buffered;
  }
}

TEST(Carrier, TheCloseRunsOnceDrainingFirstWhicheverSideClosesIt) {
  auto dc = std::make_shared<FakeChannel>();
  Offloaded jobs;
  const auto under = newCarrier(dc, jobs.offload(), kShort);
  dc->Buffered(1000, 3);
  std::thread channel_side([&] { under->Closed(); });
  (void)under->Close();
  (void)under->Close();
  channel_side.join();
  jobs.Join();
  EXPECT_TRUE(under->Done());
  // Whoever came first, the close ran at most once, and a session's close drained first.
  EXPECT_LE(dc->Closes(), 1);
  if (dc->Closes() == 1) {
    EXPECT_EQ(dc->Looks(), 4);
  }
}

TEST(Carrier, TheDrainLooksUntilNothingWaitsOrTheLimit) {
  FakeChannel dc;
  dc.Buffered(0);
  flush(dc, kShort);
  EXPECT_EQ(dc.Looks(), 1);
  dc.Buffered(5000, 2);
  flush(dc, kShort);
  EXPECT_EQ(dc.Looks(), 3);
  dc.Buffered(5000);  // never drains: the limit ends the looking
  flush(dc, kShort);
  EXPECT_GE(dc.Looks(), 2);
}

}  // namespace
}  // namespace velmora::media::direct
