#include "internal/media/direct/sctp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <usrsctp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/media/direct/carrier.h"
#include "internal/media/direct/dcep.h"

namespace velmora::media::direct {
namespace {

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

constexpr auto kWait = 10s;

// Waits for a condition on state guarded by one mutex.
class Watch {
 public:
  template <typename F>
  void Change(F&& change) {
    {
      const std::lock_guard lock(mu_);
      change();
    }
    cv_.notify_all();
  }
  template <typename P>
  bool Until(P&& done, std::chrono::milliseconds limit = kWait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, done);
  }
  std::mutex& mu() { return mu_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// One direction of the wire between two associations: packets go through a thread of its own
// (an association's transmit must not call into the other), and can be held back or dropped.
class Pipe {
 public:
  Pipe() : thread_([this] { Run(); }) {}
  ~Pipe() {
    {
      const std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

  void Put(std::span<const std::uint8_t> packet) {
    std::size_t seen = largest_.load();
    while (packet.size() > seen && !largest_.compare_exchange_weak(seen, packet.size())) {
    }
    {
      const std::lock_guard lock(mu_);
      ++count_;
      if (drop_every_ != 0 && count_ % drop_every_ == 0) return;
      queue_.emplace_back(packet.begin(), packet.end());
      if (damage_every_ != 0 && count_ % damage_every_ == 0) queue_.back().back() ^= 0x10;
    }
    cv_.notify_all();
  }
  // Delivers to `to` from now on; nullptr stops, after a delivery under way has returned.
  void Attach(SctpAssociation* to) {
    const std::lock_guard lock(deliver_mu_);
    to_ = to;
  }
  void Hold(bool hold) {
    {
      const std::lock_guard lock(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  void DropEvery(std::size_t n) {
    const std::lock_guard lock(mu_);
    drop_every_ = n;
  }
  // Flips a bit in the last byte of every nth packet.
  void DamageEvery(std::size_t n) {
    const std::lock_guard lock(mu_);
    damage_every_ = n;
  }
  std::size_t Largest() const { return largest_.load(); }

 private:
  void Run() {
    for (;;) {
      Bytes packet;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || (!hold_ && !queue_.empty()); });
        if (stop_) return;
        packet = std::move(queue_.front());
        queue_.pop_front();
      }
      const std::lock_guard lock(deliver_mu_);
      if (to_ != nullptr) to_->Input(packet);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> queue_;
  bool hold_ = false;
  bool stop_ = false;
  std::size_t count_ = 0;
  std::size_t drop_every_ = 0;
  std::size_t damage_every_ = 0;
  std::atomic<std::size_t> largest_{0};
  std::mutex deliver_mu_;
  SctpAssociation* to_ = nullptr;
  std::thread thread_;
};

// What one end saw.
struct Seen {
  Watch watch;
  std::vector<std::shared_ptr<SctpChannel>> channels;  // the peer opened them
  std::vector<Bytes> messages;
  int opened = 0;
  int closed = 0;
  std::vector<std::string> gone;
  std::atomic<bool> finished{false};  // the association's destructor returned
  std::atomic<int> late{0};           // hooks after it

  SctpChannel::Handlers Handlers() {
    return {
        .opened = [this] { watch.Change([&] { ++opened; }); },
        .message =
            [this](Bytes message) {
              watch.Change([&] { messages.push_back(std::move(message)); });
            },
        .closed = [this] { watch.Change([&] { ++closed; }); },
    };
  }
};

// Two associations wired through two pipes, as the connector and the viewer.
struct Wire {
  Seen client_seen;
  Seen server_seen;
  Pipe to_server;
  Pipe to_client;
  std::unique_ptr<SctpAssociation> client;
  std::unique_ptr<SctpAssociation> server;

  Wire() {
    client = Make(client_seen, to_server, 5000, 5001);
    server = Make(server_seen, to_client, 5001, 5000);
    to_server.Attach(server.get());
    to_client.Attach(client.get());
    EXPECT_TRUE(client->Connect());
    EXPECT_TRUE(server->Connect());
  }
  ~Wire() {
    to_server.Attach(nullptr);
    to_client.Attach(nullptr);
    client.reset();
    server.reset();
  }

  static std::unique_ptr<SctpAssociation> Make(Seen& seen, Pipe& out, std::uint16_t local,
                                               std::uint16_t remote) {
    auto made = SctpAssociation::Make(
        local, remote,
        {.transmit = OneByOne([&seen, &out](std::span<const std::uint8_t> packet) {
           if (seen.finished) ++seen.late;
           out.Put(packet);
         }),
         .channel =
             [&seen](std::shared_ptr<SctpChannel> channel) {
               if (seen.finished) ++seen.late;
               channel->Handle(seen.Handlers());
               seen.watch.Change([&] { seen.channels.push_back(std::move(channel)); });
             },
         .gone =
             [&seen](std::string why) {
               if (seen.finished) ++seen.late;
               seen.watch.Change([&] { seen.gone.push_back(std::move(why)); });
             }});
    EXPECT_TRUE(made) << made.error().Message();
    return made ? std::move(*made) : nullptr;
  }

  // The client opens "screen/1"; the server's side is returned once both report it open.
  std::pair<std::shared_ptr<SctpChannel>, std::shared_ptr<SctpChannel>> Open() {
    auto opened = client->Open("screen/1", StreamIds::even);
    EXPECT_TRUE(opened) << opened.error().Message();
    if (!opened) return {};
    (*opened)->Handle(client_seen.Handlers());
    EXPECT_TRUE(client_seen.watch.Until([&] { return client_seen.opened == 1; }));
    EXPECT_TRUE(server_seen.watch.Until([&] { return server_seen.channels.size() == 1; }));
    const std::lock_guard lock(server_seen.watch.mu());
    return {*opened, server_seen.channels.empty() ? nullptr : server_seen.channels[0]};
  }
};

Bytes Pattern(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return out;
}

bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

TEST(SctpAssociation, OpensChannelsFromEitherSideOnStreamsOfTheirOwn) {
  Wire wire;
  const auto [client_end, server_end] = wire.Open();
  ASSERT_TRUE(client_end && server_end);
  EXPECT_EQ(server_end->Label(), "screen/1");
  EXPECT_TRUE(server_end->IsOpen());
  EXPECT_TRUE(client_end->IsOpen());
  // The viewer's acknowledged channel does not report opened again.
  EXPECT_EQ(wire.server_seen.opened, 0);

  // The other end opens one at the same time as this one opens a second: odd and even ids.
  auto from_server = wire.server->Open("other", StreamIds::odd);
  auto second = wire.client->Open("second", StreamIds::even);
  ASSERT_TRUE(from_server && second);
  ASSERT_TRUE(wire.client_seen.watch.Until([&] { return wire.client_seen.channels.size() == 1; }));
  ASSERT_TRUE(wire.server_seen.watch.Until([&] { return wire.server_seen.channels.size() == 2; }));
  EXPECT_EQ(wire.client_seen.channels[0]->Label(), "other");
  EXPECT_EQ(wire.server_seen.channels[1]->Label(), "second");

  // Each channel carries its own messages.
  ASSERT_TRUE((*second)->Send(Pattern(10, 2)));
  ASSERT_TRUE(client_end->Send(Pattern(10, 1)));
  ASSERT_TRUE(wire.server_seen.watch.Until([&] { return wire.server_seen.messages.size() == 2; }));
  EXPECT_THAT(wire.server_seen.messages,
              testing::UnorderedElementsAre(Pattern(10, 1), Pattern(10, 2)));
}

TEST(SctpAssociation, CarriesMessagesOfEverySizeBothWaysInPacketsThatFitDtls) {
  Wire wire;
  const auto [client_end, server_end] = wire.Open();
  ASSERT_TRUE(client_end && server_end);
  const std::vector<std::size_t> sizes = {0, 1, 1200, 65536, 300000, 3};
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sent.push_back(Pattern(sizes[i], static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(client_end->Send(sent.back()));
    ASSERT_TRUE(server_end->Send(sent.back()));
  }
  for (Seen* seen : {&wire.client_seen, &wire.server_seen}) {
    ASSERT_TRUE(seen->watch.Until([&] { return seen->messages.size() == sizes.size(); }));
    EXPECT_EQ(seen->messages, sent);
  }
  EXPECT_LE(wire.to_server.Largest(), SctpAssociation::kMaxPacket);
  EXPECT_LE(wire.to_client.Largest(), SctpAssociation::kMaxPacket);
  EXPECT_GT(wire.to_server.Largest(), SctpAssociation::kMaxPacket - 100);
}

TEST(SctpAssociation, KeepsOrderAcrossManyMessagesOverAWireThatLosesAndDamagesPackets) {
  Wire wire;
  const auto [client_end, server_end] = wire.Open();
  ASSERT_TRUE(client_end && server_end);
  wire.to_server.DropEvery(97);
  wire.to_server.DamageEvery(101);
  wire.to_client.DropEvery(89);
  std::vector<Bytes> sent;
  for (std::size_t i = 0; i < 2000; ++i) {
    sent.push_back(Pattern(1 + (i * 131) % 5000, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(client_end->Send(sent.back()));
  }
  ASSERT_TRUE(
      wire.server_seen.watch.Until([&] { return wire.server_seen.messages.size() >= 2000; }));
  EXPECT_TRUE(wire.server_seen.messages == sent);
}

TEST(SctpAssociation, BufferedAmountCountsWhatThePeerHasNotAcknowledged) {
  Wire wire;
  const auto [client_end, server_end] = wire.Open();
  ASSERT_TRUE(client_end && server_end);
  ASSERT_TRUE(Eventually([&] { return client_end->BufferedAmount() == 0; }));
  wire.to_client.Hold(true);  // no acknowledgement comes back
  std::uint64_t total = 0;
  std::uint64_t last = 0;
  for (int i = 0; i < 100; ++i) {
    const Bytes message = Pattern(60000, static_cast<std::uint8_t>(i));
    ASSERT_TRUE(client_end->Send(message));
    total += message.size();
    const std::uint64_t now = client_end->BufferedAmount();
    EXPECT_GT(now, last);
    last = now;
  }
  EXPECT_GE(last, total);
  wire.to_client.Hold(false);
  EXPECT_TRUE(Eventually([&] { return client_end->BufferedAmount() == 0; }));
  EXPECT_TRUE(
      wire.server_seen.watch.Until([&] { return wire.server_seen.messages.size() == 100; }));
}

TEST(SctpAssociation, AHandlerThatWaitsHoldsOnlyItsReaderBackAndLosesNothing) {
  Wire wire;
  const auto [client_end, server_end] = wire.Open();
  ASSERT_TRUE(client_end && server_end);
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool gate_open = false;
  std::vector<Bytes> received;
  SctpChannel::Handlers held;
  held.message = [&](Bytes message) {
    std::unique_lock lock(gate_mu);
    gate_cv.wait(lock, [&] { return gate_open; });
    received.push_back(std::move(message));
  };
  server_end->Handle(std::move(held));

  std::vector<Bytes> sent;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 150; ++i) {  // 9 MB: far more than the windows and buffers hold
    sent.push_back(Pattern(60000, static_cast<std::uint8_t>(i)));
    ASSERT_TRUE(client_end->Send(sent.back()));
  }
  // Send never waited for the stuck reader.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_GT(client_end->BufferedAmount(), 4u << 20);
  // The other way still flows.
  ASSERT_TRUE(server_end->Send(Pattern(1000, 9)));
  EXPECT_TRUE(wire.client_seen.watch.Until([&] { return wire.client_seen.messages.size() == 1; }));

  {
    const std::lock_guard lock(gate_mu);
    gate_open = true;
  }
  gate_cv.notify_all();
  ASSERT_TRUE(Eventually([&] {
    const std::lock_guard lock(gate_mu);
    return received.size() == sent.size();
  }));
  EXPECT_TRUE(received == sent);
  EXPECT_TRUE(Eventually([&] { return client_end->BufferedAmount() == 0; }));
}

TEST(SctpAssociation, CloseResetsTheStreamAndBothSidesSeeTheChannelClose) {
  Wire wire;
  const auto [client_end, server_end] = wire.Open();
  ASSERT_TRUE(client_end && server_end);
  ASSERT_TRUE(client_end->Send(Pattern(70000, 1)));  // queued before the close: still delivered
  client_end->Close();
  EXPECT_FALSE(client_end->IsOpen());
  const auto after = client_end->Send(Pattern(10, 2));
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrChannelClosed));
  ASSERT_TRUE(wire.server_seen.watch.Until([&] { return wire.server_seen.closed == 1; }));
  EXPECT_EQ(wire.server_seen.messages, std::vector<Bytes>{Pattern(70000, 1)});
  EXPECT_FALSE(server_end->IsOpen());
  EXPECT_TRUE(wire.client_seen.watch.Until([&] { return wire.client_seen.closed == 1; }));
  EXPECT_FALSE(server_end->Send(Pattern(1, 1)));

  // The stream can carry a new channel afterwards.
  const auto again = wire.client->Open("again", StreamIds::even);
  ASSERT_TRUE(again);
  EXPECT_TRUE(wire.server_seen.watch.Until([&] { return wire.server_seen.channels.size() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(wire.server_seen.closed, 1);
  EXPECT_EQ(wire.client_seen.closed, 1);
}

TEST(SctpAssociation, ThePeersEndReportsGoneWithTheViewersWordsAndClosesChannels) {
  Wire wire;
  const auto [client_end, server_end] = wire.Open();
  ASSERT_TRUE(client_end && server_end);
  wire.to_server.Attach(nullptr);
  wire.server.reset();
  ASSERT_TRUE(wire.client_seen.watch.Until([&] { return !wire.client_seen.gone.empty(); }));
  EXPECT_THAT(wire.client_seen.gone, testing::ElementsAre("the viewer closed the connection"));
  EXPECT_EQ(wire.client_seen.closed, 1);
  EXPECT_FALSE(client_end->IsOpen());
  // The channels outlive their associations: their calls fail or do nothing.
  EXPECT_FALSE(client_end->Send(Pattern(5, 5)));
  EXPECT_FALSE(server_end->Send(Pattern(5, 5)));
  EXPECT_EQ(server_end->BufferedAmount(), 0u);
  server_end->Close();
}

TEST(SctpAssociation, AMessageOverTheLimitEndsTheAssociationInsteadOfGrowingWithoutBound) {
  Wire wire;
  const auto [client_end, server_end] = wire.Open();
  ASSERT_TRUE(client_end && server_end);
  const Bytes largest = Pattern(SctpAssociation::kMaxMessage, 1);
  ASSERT_TRUE(client_end->Send(largest));
  ASSERT_TRUE(wire.server_seen.watch.Until([&] { return wire.server_seen.messages.size() == 1; }));
  EXPECT_EQ(wire.server_seen.messages[0], largest);

  ASSERT_TRUE(client_end->Send(Pattern(SctpAssociation::kMaxMessage + 1, 2)));
  ASSERT_TRUE(wire.server_seen.watch.Until([&] { return !wire.server_seen.gone.empty(); }));
  EXPECT_THAT(wire.server_seen.gone,
              testing::ElementsAre("the viewer sent a message over 1048576 bytes"));
  EXPECT_EQ(wire.server_seen.messages.size(), 1u);
  ASSERT_TRUE(wire.client_seen.watch.Until([&] { return !wire.client_seen.gone.empty(); }));
  EXPECT_THAT(wire.client_seen.gone, testing::ElementsAre("the viewer closed the connection"));
}

TEST(SctpAssociation, NoHookRunsAfterTheDestructorWhileTrafficFlows) {
  Wire wire;
  const auto [client_end, server_end] = wire.Open();
  ASSERT_TRUE(client_end && server_end);
  std::atomic<bool> stop{false};
  std::thread sender([&, client = client_end, server = server_end] {
    const Bytes message = Pattern(30000, 3);
    while (!stop) {
      (void)client->Send(message);
      (void)server->Send(message);
      std::this_thread::sleep_for(1ms);
    }
  });
  ASSERT_TRUE(wire.server_seen.watch.Until([&] { return wire.server_seen.messages.size() > 20; }));
  wire.to_server.Attach(nullptr);
  wire.server.reset();
  wire.server_seen.finished = true;
  ASSERT_TRUE(wire.client_seen.watch.Until([&] { return !wire.client_seen.gone.empty(); }));
  wire.to_client.Attach(nullptr);
  wire.client.reset();
  wire.client_seen.finished = true;
  std::this_thread::sleep_for(100ms);  // usrsctp's timers tick on
  stop = true;
  sender.join();
  EXPECT_EQ(wire.server_seen.late.load(), 0);
  EXPECT_EQ(wire.client_seen.late.load(), 0);
}

TEST(SctpChecksum, IsUsrsctpsCrc32cWithTheFieldTakenAsZero) {
  for (const std::size_t size : {12, 13, 20, 31, 1163}) {
    Bytes packet = Pattern(size, static_cast<std::uint8_t>(size));
    const std::uint32_t ours = SctpChecksum(packet);
    for (std::size_t i = 8; i < 12; ++i) packet[i] = 0;
    std::uint32_t reference = usrsctp_crc32c(packet.data(), packet.size());
    EXPECT_EQ(ours, reference) << size;
  }
  EXPECT_EQ(SctpChecksum(Bytes(11, 1)), 0u);
}

TEST(Dcep, ReadsAndWritesOpenAndAck) {
  const Bytes open = {0x03, 0x00, 0x01, 0x00, 0,   0,   0,   0,   0,   8,
                      0,    0,    's',  'c',  'r', 'e', 'e', 'n', '/', '1'};
  const auto read = ReadDcep(open);
  ASSERT_TRUE(read) << read.error().Message();
  const auto* message = std::get_if<DcepOpen>(&*read);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(*message, (DcepOpen{.ordered = true,
                                .reliability = Reliability::reliable,
                                .priority = 256,
                                .reliability_parameter = 0,
                                .label = "screen/1",
                                .protocol = ""}));
  EXPECT_EQ(WriteDcep(*read), open);

  const Bytes partial = {0x03, 0x81, 0, 0, 0, 0, 0, 5, 0, 1, 0, 2, 'x', 'p', 'q'};
  const auto unordered = ReadDcep(partial);
  ASSERT_TRUE(unordered);
  EXPECT_EQ(std::get<DcepOpen>(*unordered), (DcepOpen{.ordered = false,
                                                      .reliability = Reliability::retransmits,
                                                      .priority = 0,
                                                      .reliability_parameter = 5,
                                                      .label = "x",
                                                      .protocol = "pq"}));
  EXPECT_EQ(WriteDcep(*unordered), partial);
  EXPECT_EQ(WriteDcep(DcepAck{}), Bytes{0x02});
  EXPECT_TRUE(ReadDcep(Bytes{0x02}));
}

TEST(Dcep, RefusesWhatIsNotOneWholeMessage) {
  const struct {
    Bytes message;
    std::string why;
  } cases[] = {
      {{}, "empty"},
      {{0x02, 0x00}, "acknowledgement has 2 bytes"},
      {{0x04}, "unknown data channel message type 0x04"},
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "cut short at 11 bytes"},
      {{0x03, 0x03, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "unknown data channel type 0x03"},
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 'a'}, "has 13 bytes where its lengths make 14"},
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 'a', 'b'},
       "has 14 bytes where its lengths make 13"},
      {{0x03, 0x00, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, "where its lengths make 131082"},
  };
  for (const auto& each : cases) {
    const auto read = ReadDcep(each.message);
    ASSERT_FALSE(read) << each.why;
    EXPECT_THAT(read.error().Message(), testing::HasSubstr(each.why));
  }
}

}  // namespace
}  // namespace velmora::media::direct
