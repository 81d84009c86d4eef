// The direct path's fall-back when the viewer's peer goes silent: only the connector's failed
// keep-alive checks tell, which takes the WebRTC stack's own time.
#include <gtest/gtest.h>

#include "tests/webrtcviewer/direct_path_fixture.h"

namespace velmora::webrtcviewer {
namespace {

TEST_F(DirectPathTest, FallsBackToTheHeldRelayWhenTheViewersUdpIsDropped) {
  StartViewer({});
  auto relay = OpenRelay();
  ASSERT_NE(relay, nullptr);
  Signal(relay->v);
  ASSERT_TRUE(Promote());
  ASSERT_TRUE(pair_->CutViewerUdp());
  // Only the connector's failed keep-alive checks tell; the held relay then takes over.
  const auto path = relay->v.NextNamed("path", 90s);
  ASSERT_TRUE(path) << Logs();
  EXPECT_EQ(*path->Text("op"), "use_relay");
  EXPECT_EQ(
      rig_->control->NextText(R"({"t":"path")", 3s).value_or(""),
      fmt::format(R"({{"t":"path","stream_id":"{}","op":"relay","token":"{}"}})", sid_, token_));
  const auto first = relay->v.NextNamed("video", 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Bool("key"), true);
}

}  // namespace
}  // namespace velmora::webrtcviewer
