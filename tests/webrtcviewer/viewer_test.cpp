// The test harness of the direct path proved on its own parts: the two namespaces, and aiortc as
// the viewer against the connector's WebRTC stack answering in the connector's namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "internal/media/direct/address.h"
#include "internal/media/direct/mdns.h"
#include "internal/media/direct/webrtc_stack.h"
#include "tests/testkit/mdns_responder.h"
#include "tests/testkit/netns.h"
#include "tests/webrtcviewer/aiortc_viewer.h"
#include "tests/webrtcviewer/connector_side_test.h"

namespace velmora::webrtcviewer {
namespace {

using media::direct::WebrtcStack;
using testkit::NetnsPair;

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &out.sin_addr);
  return out;
}

// One datagram from the viewer's side to the connector's private address arrives.
bool ViewerReachesConnector(const NetnsPair& pair) {
  auto receiver = pair.Connector().netns->Socket(AF_INET, SOCK_DGRAM);
  auto sender = pair.Viewer().netns->Socket(AF_INET, SOCK_DGRAM);
  if (!receiver || !sender) return false;
  sockaddr_in at = ipv4(pair.Connector().address, 0);
  socklen_t size = sizeof at;
  if (::bind(receiver->Get(), reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(receiver->Get(), reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    return false;
  }
  ::sendto(sender->Get(), "x", 1, 0, reinterpret_cast<const sockaddr*>(&at), sizeof at);
  pollfd wait{receiver->Get(), POLLIN, 0};
  return ::poll(&wait, 1, 300) == 1;
}

TEST(NetnsPairTest, JoinsTheSidesCutsTheViewersUdpAndGoesAway) {
  std::string connector_name;
  {
    auto made = NetnsPair::Make();
    if (!made) GTEST_SKIP() << made.error().Message();
    const NetnsPair& pair = **made;
    connector_name = pair.Connector().netns->Name();
    EXPECT_TRUE(ViewerReachesConnector(pair));
    ASSERT_TRUE(pair.CutViewerUdp());
    EXPECT_FALSE(ViewerReachesConnector(pair));
    ASSERT_TRUE(pair.RestoreViewerUdp());
    EXPECT_TRUE(ViewerReachesConnector(pair));
    // Threads already run (gtest's own do not, but this one does), so the whole process cannot
    // enter.
    std::thread running([] { std::this_thread::sleep_for(200ms); });
    const auto entered = pair.Connector().netns->EnterProcess();
    running.join();
    ASSERT_FALSE(entered);
    EXPECT_NE(entered.error().Message().find("threads already run"), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + connector_name));
}

// aiortc in the viewer's namespace, the connector's stack answering in the connector's
// namespace, which the test's main thread (and so every thread of the stack) has entered.
class ViewerTest : public ConnectorSideTest {
 protected:
  void TearDown() override {
    stack_.reset();
    ConnectorSideTest::TearDown();
  }

  // The stack on the connector's private address answers the viewer's offer; the viewer's
  // trickled candidates go to the stack, the stack's to the viewer.
  // share false: this side's candidates are withheld, so only its checks can reach the viewer.
  void Connect(bool share = true) {
    auto offer = viewer_->Offer();
    ASSERT_TRUE(offer) << offer.error().Message();
    const auto own = media::direct::ParseIPv4(pair_->Connector().address);
    ASSERT_TRUE(own);
    WebrtcStack::Events events;
    events.candidate = [this](std::string candidate) {
      const std::lock_guard lock(mutex_);
      candidates_.push_back(std::move(candidate));
      arrived_.notify_all();
    };
    auto stack = WebrtcStack::Make({*own}, std::move(events));
    ASSERT_TRUE(stack) << stack.error().Message();
    stack_ = std::move(*stack);
    auto answer = stack_->Answer(*offer);
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_TRUE(viewer_->Answer(answer->sdp)) << viewer_->Stderr();
    for (const auto& pending : answer->to_resolve) Add(pending.candidate, pending.media_index);
    for (const std::string& text : viewer_->Candidates()) {
      const auto candidate = media::direct::ParseCandidate(text);
      added_.push_back(candidate && Add(*candidate, 0));
    }
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(arrived_.wait_for(lock, 5s, [&] { return !candidates_.empty(); }));
    if (!share) return;
    for (const std::string& candidate : candidates_) {
      const auto added = viewer_->AddCandidate(candidate);
      ASSERT_TRUE(added) << added.error().Message();
    }
  }

  // As the peer adds a viewer's candidate: a ".local" name resolved first.
  bool Add(media::direct::Candidate candidate, std::size_t media_index) {
    if (media::direct::Admit(candidate) == media::direct::Admission::resolve) {
      const auto address = media::direct::ResolveLocal(candidate.address, 2s);
      if (!address) return false;
      candidate.address = media::direct::FormatIPv4(*address);
    }
    return stack_->AddCandidate(candidate, media_index).has_value();
  }

  std::unique_ptr<WebrtcStack> stack_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::string> candidates_;  // the stack's, guarded by mutex_
  std::vector<bool> added_;              // whether the stack took each trickled candidate
};

TEST_F(ViewerTest, ConnectsBetweenThePrivateAddressesAndOpensTheChannel) {
  StartViewer({});
  Connect();
  const auto selected = viewer_->Selected();
  ASSERT_TRUE(selected) << selected.error().Message();
  EXPECT_EQ(selected->local.address, pair_->Viewer().address);
  EXPECT_EQ(selected->remote.address, pair_->Connector().address);
  EXPECT_TRUE(viewer_->WaitOpen()) << viewer_->Stderr();
}

// A socket of the test's own on a decoy address of the viewer's side: a stack that used a decoy
// candidate would send its connectivity checks there.
class DecoyListener {
 public:
  DecoyListener(const NetnsPair& pair, int family, const std::string& address) {
    auto made = pair.Viewer().netns->Socket(family, SOCK_DGRAM);
    if (!made) return;
    socket_ = std::move(*made);
    const int fd = socket_.Get();
    sockaddr_storage at{};
    socklen_t size = 0;
    if (family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(at);
      in.sin_family = AF_INET;
      ::inet_pton(AF_INET, address.c_str(), &in.sin_addr);
      size = sizeof in;
    } else {
      auto& in = reinterpret_cast<sockaddr_in6&>(at);
      in.sin6_family = AF_INET6;
      ::inet_pton(AF_INET6, address.c_str(), &in.sin6_addr);
      size = sizeof in;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), size) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
      return;
    }
    const std::uint16_t port =
        ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(at).sin_port
                                : reinterpret_cast<sockaddr_in6&>(at).sin6_port);
    candidate_ = fmt::format("candidate:{} 1 udp 2147483647 {} {} typ host", port, address, port);
  }
  // A candidate for this socket, preferred over any of aiortc's own; empty when the socket
  // could not be made.
  const std::string& Candidate() const { return candidate_; }
  bool Heard() const {
    pollfd wait{socket_.Get(), POLLIN, 0};
    return ::poll(&wait, 1, 0) == 1;
  }

 private:
  base::Fd socket_;
  std::string candidate_;
};

TEST_F(ViewerTest, DecoyCandidatesInTheOfferOrTrickledAreNeverTried) {
  // Every decoy is reachable from the connector's side, so only the stack's filters keep it
  // unused; aiortc's own candidates for its decoy addresses are in the offer as well.
  const DecoyListener in_offer(*pair_, AF_INET, pair_->Viewer().public_ipv4);
  const DecoyListener in_offer6(*pair_, AF_INET6, pair_->Viewer().ipv6);
  const DecoyListener trickled(*pair_, AF_INET, pair_->Viewer().public_ipv4);
  // A line the stack's SDP reader takes for a candidate though it does not begin with one.
  const DecoyListener blank_first(*pair_, AF_INET, pair_->Viewer().public_ipv4);
  for (const DecoyListener* decoy : {&in_offer, &in_offer6, &trickled, &blank_first}) {
    ASSERT_FALSE(decoy->Candidate().empty());
  }
  StartViewer({.extra_in_offer = {in_offer.Candidate(), in_offer6.Candidate()},
               .extra_trickled = {trickled.Candidate()},
               .raw_in_offer = {" \ta= " + blank_first.Candidate()}});
  Connect();
  EXPECT_EQ(added_, std::vector<bool>{false});
  const auto selected = viewer_->Selected();
  ASSERT_TRUE(selected) << selected.error().Message();
  EXPECT_EQ(selected->remote.address, pair_->Connector().address);
  ASSERT_TRUE(viewer_->WaitOpen()) << viewer_->Stderr();
  for (const DecoyListener* decoy : {&in_offer, &in_offer6, &trickled, &blank_first}) {
    EXPECT_FALSE(decoy->Heard()) << decoy->Candidate();
  }
}

TEST_F(ViewerTest, ALocalNameTrickledIsResolvedInTheViewersNamespace) {
  const std::string name = fmt::format("viewer-{}.local", ::getpid());
  const auto responder = testkit::MdnsResponder::Start(
      *pair_->Viewer().netns, pair_->Viewer().address, {{name, pair_->Viewer().address}});
  ASSERT_TRUE(responder) << responder.error().Message();
  StartViewer({.gather = {pair_->Viewer().address},
               .trickle = true,
               .local_names = {{name, pair_->Viewer().address}}});
  Connect(/*share=*/false);
  ASSERT_EQ(viewer_->Candidates().size(), 1u);
  EXPECT_NE(viewer_->Candidates()[0].find(name), std::string::npos);
  EXPECT_EQ(added_, std::vector<bool>{true});
  EXPECT_GE((*responder)->Questions(), 1);
  const auto selected = viewer_->Selected();
  ASSERT_TRUE(selected) << selected.error().Message();
  EXPECT_EQ(selected->local.address, pair_->Viewer().address);
  EXPECT_EQ(selected->remote.address, pair_->Connector().address);
}

}  // namespace
}  // namespace velmora::webrtcviewer
