// The direct path end to end: hand-over, fall-back and the viewer's candidates, each in seconds.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/webrtcviewer/direct_path_fixture.h"

namespace velmora::webrtcviewer {
namespace {

TEST_F(DirectPathTest, HandsOverToTheDataChannelAndTheViewerComesBackOverARelay) {
  // aiortc offers its candidates for its public IPv4 and IPv6 addresses too.
  StartViewer({});
  auto relay = OpenRelay();
  ASSERT_NE(relay, nullptr);
  Signal(relay->v);
  ASSERT_FALSE(connector_candidates_.empty());
  for (const std::string& candidate : connector_candidates_) {
    EXPECT_NE(candidate.find(" " + pair_->Connector().address + " "), std::string::npos)
        << candidate;
  }
  const auto selected = viewer_->Selected();
  ASSERT_TRUE(selected) << selected.error().Message();
  EXPECT_EQ(selected->local.address, pair_->Viewer().address);
  EXPECT_EQ(selected->remote.address, pair_->Connector().address);

  const auto key = Promote();
  ASSERT_TRUE(key);
  direct_->Send("path", {{"op", std::string("direct_ready")}});
  // The relay is handed over: closed normally, and not reported ended.
  EXPECT_TRUE(relay->conn->WaitEnded(3s));
  EXPECT_EQ(relay->conn->ClientCloseCode(), 1000);
  ExpectPicturesAfter(*direct_, *key, 20);

  direct_->Send("key", {{"keysym", int64_t{0xff0d}}, {"down", true}});
  direct_->Send("key", {{"keysym", int64_t{0xff0d}}, {"down", false}});
  EXPECT_TRUE(rig_->Recorded("key down=true keysym=65293"));
  EXPECT_TRUE(rig_->Recorded("key down=false keysym=65293"));

  // The viewer's peer vanishes; the viewer comes back over a new relay with its token.
  viewer_->Kill();
  const std::string direct_sid = sid_;
  const std::string token = token_;
  auto back = OpenRelay(token);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(token_, token);
  EXPECT_NE(direct_sid, sid_);
  ExpectBackOnRelay(back->v);
}

TEST_F(DirectPathTest, FallsBackToTheHeldRelayWhenTheViewersPeerCloses) {
  StartViewer({});
  auto relay = OpenRelay();
  ASSERT_NE(relay, nullptr);
  Signal(relay->v);
  ASSERT_TRUE(Promote());
  // No "direct_ready" yet: the relay is held, and takes the pictures back.
  ASSERT_TRUE(viewer_->Close());
  ExpectBackOnRelay(relay->v);
}

TEST_F(DirectPathTest, ALocalCandidateIsResolvedInTheViewersNamespace) {
  const std::string name = fmt::format("viewer-{}.local", ::getpid());
  const auto responder = testkit::MdnsResponder::Start(
      *pair_->Viewer().netns, pair_->Viewer().address, {{name, pair_->Viewer().address}});
  ASSERT_TRUE(responder) << responder.error().Message();
  // The viewer's only candidate is trickled under the name; the offer holds none.
  StartViewer({.gather = {pair_->Viewer().address},
               .trickle = true,
               .local_names = {{name, pair_->Viewer().address}}});
  auto relay = OpenRelay();
  ASSERT_NE(relay, nullptr);
  Signal(relay->v, /*share=*/false);
  ASSERT_EQ(viewer_->Candidates().size(), 1u);
  EXPECT_NE(viewer_->Candidates()[0].find(name), std::string::npos);
  EXPECT_GE((*responder)->Questions(), 1);
  const auto selected = viewer_->Selected();
  ASSERT_TRUE(selected) << selected.error().Message();
  EXPECT_EQ(selected->local.address, pair_->Viewer().address);
  EXPECT_EQ(selected->remote.address, pair_->Connector().address);
  EXPECT_TRUE(Promote());
}

}  // namespace
}  // namespace velmora::webrtcviewer
