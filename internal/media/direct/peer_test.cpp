// The connector's peer against an independent WebRTC implementation (aiortc) in the viewer's
// network namespace, the peer in the connector's: the channel reported once as a carrier, frames
// both ways, only private IPv4 taking part, and the peer's end seen by both sides.
#include "internal/media/direct/peer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "internal/media/direct/address.h"
#include "internal/screenproto/frame.h"
#include "tests/testkit/mdns_responder.h"
#include "tests/testkit/netns.h"
#include "tests/testkit/record.h"
#include "tests/webrtcviewer/aiortc_viewer.h"
#include "tests/webrtcviewer/connector_side_test.h"

// GLib keeps one allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace velmora::media::direct {
namespace {

using namespace std::chrono_literals;
using testkit::NetnsPair;
using webrtcviewer::AiortcViewer;
using webrtcviewer::ViewerOptions;

std::vector<std::uint8_t> frame(std::uint8_t code, std::size_t payload, std::uint8_t fill) {
  std::vector<std::uint8_t> out{
      code, static_cast<std::uint8_t>(payload >> 24), static_cast<std::uint8_t>(payload >> 16),
      static_cast<std::uint8_t>(payload >> 8), static_cast<std::uint8_t>(payload)};
  out.resize(5 + payload, fill);
  return out;
}

// What the peer told its host, as the host's hooks saw it.
struct Told {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> candidates;
  std::vector<std::shared_ptr<Carrier>> opened;
  int gone = 0;

  PeerHooks Hooks() {
    return {
        .Candidate =
            [this](std::string candidate) {
              const std::lock_guard lock(mu);
              candidates.push_back(std::move(candidate));
              changed.notify_all();
            },
        .Open =
            [this](std::shared_ptr<Carrier> carrier) {
              const std::lock_guard lock(mu);
              opened.push_back(std::move(carrier));
              changed.notify_all();
            },
        .Gone =
            [this](std::optional<base::Error>) {
              const std::lock_guard lock(mu);
              ++gone;
              changed.notify_all();
            },
    };
  }
  template <typename Ready>
  bool Wait(Ready ready, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, timeout, ready);
  }
};

class PeerTest : public webrtcviewer::ConnectorSideTest {
 protected:
  void TearDown() override {
    peer_.reset();
    ConnectorSideTest::TearDown();
  }

  template <typename T>
  T Run(base::Task<T> task) {
    auto result = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    io_.restart();
    io_.run();
    return result.get();
  }

  // The offer answered by the peer, candidates exchanged both ways (share false: this side's are
  // withheld, so only its checks can reach the viewer); what the peer refused of the viewer's
  // trickled ones is in refused_.
  void Connect(bool share = true) {
    auto made =
        newPeer(told_.Hooks(), log::Logger(std::make_shared<testkit::LogSink>(logs_)), timings_);
    ASSERT_TRUE(made) << made.error().Message();
    peer_ = *made;
    auto offer = viewer_->Offer();
    ASSERT_TRUE(offer) << offer.error().Message();
    auto answer = Run(peer_->SetOffer(*offer));
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_TRUE(viewer_->Answer(*answer)) << viewer_->Stderr();
    for (const std::string& candidate : lead_) ASSERT_TRUE(Run(peer_->AddCandidate(candidate)));
    for (const std::string& candidate : viewer_->Candidates()) {
      const auto added = Run(peer_->AddCandidate(candidate));
      if (!added) refused_.push_back(candidate);
    }
    ASSERT_TRUE(told_.Wait([&] { return !told_.candidates.empty(); }));
    if (!share) return;
    const std::lock_guard lock(told_.mu);
    for (const std::string& candidate : told_.candidates) {
      ASSERT_TRUE(viewer_->AddCandidate(candidate)) << viewer_->Stderr();
    }
  }

  std::shared_ptr<Carrier> Opened() {
    EXPECT_TRUE(told_.Wait([&] { return !told_.opened.empty(); })) << viewer_->Stderr();
    const std::lock_guard lock(told_.mu);
    return told_.opened.empty() ? nullptr : told_.opened.front();
  }

  // The peer's log lines with their attributes, as "message key=value ...".
  std::vector<std::string> Logged(std::string_view message) const {
    std::vector<std::string> out;
    for (const auto& line : logs_->Items()) {
      if (line.message != message) continue;
      std::string text(line.message);
      for (const auto& [key, value] : line.attrs) text += " " + key + "=" + value;
      out.push_back(std::move(text));
    }
    return out;
  }

  std::shared_ptr<testkit::Recorder<testkit::LogSink::Line>> logs_ =
      std::make_shared<testkit::Recorder<testkit::LogSink::Line>>();
  PeerTimings timings_{.flush = {.look = 5ms, .limit = 1000ms, .grace = 20ms}};
  // Candidates added before the viewer's own.
  std::vector<std::string> lead_;
  boost::asio::io_context io_;
  Told told_;
  std::shared_ptr<Peer> peer_;
  std::vector<std::string> refused_;
};

TEST_F(PeerTest, TheChannelCarriesWholeFramesBothWaysUntilThePeerCloses) {
  StartViewer();
  Connect();
  const auto carrier = Opened();
  ASSERT_TRUE(carrier);
  ASSERT_TRUE(viewer_->WaitOpen());

  {
    const std::lock_guard lock(told_.mu);
    for (const std::string& candidate : told_.candidates) {
      const auto parsed = ParseCandidate(candidate);
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->address, pair_->Connector().address) << candidate;
    }
  }
  const auto selected = viewer_->Selected();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->remote.address, pair_->Connector().address);
  EXPECT_EQ(selected->local.address, pair_->Viewer().address);

  // Viewer to connector: in order, whole, and a text message breaks the framing.
  const auto small = frame(0x10, 0, 0);
  const auto largest = frame(0x11, 32763, 0xa5);
  ASSERT_TRUE(viewer_->Send(small));
  ASSERT_TRUE(viewer_->Send(largest));
  ASSERT_TRUE(viewer_->SendText("not a frame"));
  auto first = Run(carrier->Recv());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*first, small);
  auto second = Run(carrier->Recv());
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(*second, largest);
  const auto text = Run(carrier->Recv());
  ASSERT_FALSE(text);
  EXPECT_EQ(screenproto::WordOf(text.error()), screenproto::kBadLength);

  // Connector to viewer.
  for (std::uint8_t n = 0; n < 20; ++n) {
    ASSERT_TRUE(Run(carrier->Send(frame(0x20, 30000, n))));
  }
  for (std::uint8_t n = 0; n < 20; ++n) {
    const auto got = viewer_->Recv();
    ASSERT_TRUE(got) << "message " << int{n};
    EXPECT_EQ(got->data, frame(0x20, 30000, n));
  }
  EXPECT_FALSE(dynamic_cast<Congestion&>(*carrier).Congested());

  Run(peer_->Close());
  EXPECT_TRUE(viewer_->WaitClosed()) << viewer_->Stderr();
  EXPECT_TRUE(told_.Wait([&] { return told_.gone == 1; }));
  const auto after = Run(carrier->Send(small));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Message(), "the data channel is closed");
  const std::lock_guard lock(told_.mu);
  EXPECT_EQ(told_.opened.size(), 1U);
}

// The benchmark's C++ viewers, on GStreamer's webrtcbin and on this side's own layers: frames
// both ways, in order and whole, each one stamped with the time the viewer's stack gave it.
class PeerBenchViewerTest : public PeerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(PeerBenchViewerTest, CarriesFramesBothWays) {
  StartViewer({.program = GetParam()});
  Connect();
  const auto carrier = Opened();
  ASSERT_TRUE(carrier);
  ASSERT_TRUE(viewer_->WaitOpen()) << viewer_->Stderr();
  const auto largest = frame(0x11, 32763, 0x5a);
  ASSERT_TRUE(viewer_->Send(largest));
  auto got = Run(carrier->Recv());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, largest);
  for (std::uint8_t n = 0; n < 40; ++n) {
    ASSERT_TRUE(Run(carrier->Send(frame(0x20, n % 2 == 0 ? 32763 : 1, n))));
  }
  for (std::uint8_t n = 0; n < 40; ++n) {
    const auto back = viewer_->Recv();
    ASSERT_TRUE(back) << "message " << int{n} << viewer_->Stderr();
    EXPECT_EQ(back->data, frame(0x20, n % 2 == 0 ? 32763 : 1, n));
    EXPECT_TRUE(back->received_us.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Viewers, PeerBenchViewerTest,
                         ::testing::Values(VELMORA_GST_VIEWER, VELMORA_NATIVE_VIEWER),
                         [](const auto& param) {
                           return std::string(param.index == 0 ? "Webrtcbin" : "OwnLayers");
                         });

TEST_F(PeerTest, OnlyPrivateIPv4TakesPartWhateverTheViewerOffers) {
  const auto& viewer = pair_->Viewer();
  ViewerOptions options;
  // Its own candidates on every address it has, the decoys among them, in the offer; more
  // decoys trickled after it.
  options.extra_in_offer = {"candidate:9 1 udp 2130706431 8.8.8.8 40000 typ host",
                            "candidate:8 1 udp 2130706431 2001:db8::7 40001 typ host"};
  options.extra_trickled = {
      "candidate:7 1 udp 2130706431 " + viewer.public_ipv4 + " 40002 typ host",
      "candidate:6 1 udp 2130706431 " + viewer.ipv6 + " 40003 typ host",
      "candidate:5 1 tcp 2130706431 " + viewer.address + " 40004 typ host tcptype passive",
      "candidate:4 1 udp 2130706431 192.168.1.20 40005 typ host",
      "candidate:3 1 udp 2130706431 169.254.3.4 40006 typ host"};
  StartViewer(options);
  Connect();
  ASSERT_TRUE(Opened());
  // The public, IPv6 and TCP ones are refused; the private ones are taken.
  for (const std::string& decoy :
       {viewer.public_ipv4 + " 40002", viewer.ipv6 + " 40003", viewer.address + " 40004"}) {
    EXPECT_NE(std::find_if(
                  refused_.begin(), refused_.end(),
                  [&](const std::string& line) { return line.find(decoy) != std::string::npos; }),
              refused_.end())
        << decoy;
  }
  for (const std::string_view taken : {"192.168.1.20", "169.254.3.4"}) {
    for (const std::string& line : refused_) EXPECT_EQ(line.find(taken), std::string::npos);
  }
  // Each refusal is logged once, with its reason, those inside the offer too.
  const auto logged = Logged("screen.direct.candidate_refused");
  for (const std::string& address :
       {std::string("8.8.8.8"), std::string("2001:db8::7"), viewer.public_ipv4, viewer.ipv6}) {
    EXPECT_GE(std::ranges::count_if(logged,
                                    [&](const std::string& line) {
                                      return line.ends_with("udp candidate for " + address +
                                                            ": only UDP over private IPv4 takes "
                                                            "part");
                                    }),
              1)
        << address;
  }
  EXPECT_EQ(std::ranges::count_if(logged,
                                  [&](const std::string& line) {
                                    return line.find("8.8.8.8") != std::string::npos;
                                  }),
            1);
  EXPECT_EQ(std::ranges::count_if(
                logged, [&](const std::string& line) { return line.find("tcp") != std::string::npos; }),
            1);
  const auto selected = viewer_->Selected();
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->local.address, viewer.address);
  EXPECT_EQ(selected->remote.address, pair_->Connector().address);
}

TEST_F(PeerTest, AChannelWithAnotherLabelIsClosedAndNeverReported) {
  StartViewer({.label = "screen/2"});
  Connect();
  EXPECT_TRUE(viewer_->WaitClosed()) << viewer_->Stderr();
  const std::lock_guard lock(told_.mu);
  EXPECT_TRUE(told_.opened.empty());
}

TEST_F(PeerTest, TheViewerLeavingIsReportedAsGone) {
  StartViewer();
  Connect();
  const auto carrier = Opened();
  ASSERT_TRUE(carrier);
  ASSERT_TRUE(viewer_->Close());
  EXPECT_TRUE(told_.Wait([&] { return told_.gone == 1; }));
  // An orderly close is logged as one, not as a fault of the stack.
  EXPECT_EQ(Logged("screen.direct.gone"),
            std::vector<std::string>{"screen.direct.gone error=the viewer closed the connection"});
  // The carrier's reading ends too.
  const auto read = Run(carrier->Recv());
  EXPECT_FALSE(read);
}

TEST_F(PeerTest, APairLearntFromAPublicAddressEndsThePeerBeforeAnythingFlows) {
  // Every candidate the viewer signals is refused, but its checks still reach the connector's
  // private address from its public one: the stack learns that address from the checks alone.
  StartViewer({.gather = {pair_->Viewer().public_ipv4}});
  Connect();
  EXPECT_TRUE(told_.Wait([&] { return told_.gone == 1; })) << viewer_->Stderr();
  EXPECT_FALSE(viewer_->WaitOpen(2s));
  const std::lock_guard lock(told_.mu);
  EXPECT_TRUE(told_.opened.empty());
}

// The viewer's responder answers only plain questions, only to the group; this side's candidates
// are withheld, so the path comes up only when the name was resolved.
TEST_F(PeerTest, AViewersLocalNameIsResolvedByMulticastDnsInTheOfferOrTrickled) {
  const auto& viewer = pair_->Viewer();
  for (const bool trickle : {true, false}) {
    SCOPED_TRACE(trickle ? "trickled" : "in the offer");
    const std::string name =
        fmt::format("viewer-{}-{}.local", ::getpid(), trickle ? "trickled" : "offered");
    const auto responder =
        testkit::MdnsResponder::Start(*viewer.netns, viewer.address, {{name, viewer.address}});
    ASSERT_TRUE(responder) << responder.error().Message();
    StartViewer(
        {.gather = {viewer.address}, .trickle = trickle, .local_names = {{name, viewer.address}}});
    Connect(/*share=*/false);
    EXPECT_TRUE(refused_.empty());
    ASSERT_TRUE(Opened());
    EXPECT_GE((*responder)->Questions(), 1);
    const auto selected = viewer_->Selected();
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->local.address, viewer.address);
    Run(peer_->Close());
    peer_.reset();
    told_.opened.clear();
  }
}

TEST_F(PeerTest, NamesThatNobodyAnswersHoldUpNeitherOtherNamesNorTheClose) {
  const auto& viewer = pair_->Viewer();
  const std::string name = fmt::format("viewer-{}.local", ::getpid());
  const auto responder =
      testkit::MdnsResponder::Start(*viewer.netns, viewer.address, {{name, viewer.address}});
  ASSERT_TRUE(responder) << responder.error().Message();
  // Each unknown name waits the whole time for an answer; one after another they would hold the
  // viewer's own name back past the wait for the channel.
  timings_.resolve = 4s;
  for (int i = 0; i < 4; ++i) {
    lead_.push_back(fmt::format("candidate:{} 1 udp 2130706431 nobody-{}.local 4000{} typ host", i,
                                i, i));
  }
  StartViewer(
      {.gather = {viewer.address}, .trickle = true, .local_names = {{name, viewer.address}}});
  Connect(/*share=*/false);
  ASSERT_TRUE(Opened());
  const auto started = std::chrono::steady_clock::now();
  Run(peer_->Close());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(told_.Wait([&] { return told_.gone == 1; }));
}

}  // namespace
}  // namespace velmora::media::direct
