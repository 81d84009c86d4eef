// A test on the connector's side of a fresh pair of network namespaces, with aiortc as the viewer
// on the other side. The test's thread enters the connector's namespace in SetUp, so every thread
// it starts afterwards (the WebRTC stack's included) lives there too; without namespaces the test
// is skipped with the reason.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "tests/testkit/netns.h"
#include "tests/webrtcviewer/aiortc_viewer.h"

namespace velmora::webrtcviewer {

class ConnectorSideTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testkit::NetnsPair::Make();
    if (!made) GTEST_SKIP() << made.error().Message();
    pair_ = std::move(*made);
    auto entered = pair_->Connector().netns->Enter();
    ASSERT_TRUE(entered) << entered.error().Message();
    entry_.emplace(std::move(*entered));
  }
  // A derived TearDown lets its own peers go first, then calls this.
  void TearDown() override {
    viewer_.reset();
    entry_.reset();
  }

  void StartViewer(ViewerOptions options = {}) {
    options.prefix = pair_->Viewer().netns->Command({});
    auto started = AiortcViewer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().Message();
    viewer_ = std::move(*started);
  }

  std::unique_ptr<testkit::NetnsPair> pair_;
  std::optional<testkit::NetnsEntry> entry_;
  std::unique_ptr<AiortcViewer> viewer_;
};

}  // namespace velmora::webrtcviewer
