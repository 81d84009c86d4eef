// The direct path's end-to-end rig: the fake link server, the tunnel and a session host with the
// real direct-path factory run in the connector's namespace, which the whole test process enters
// first; aiortc plays the viewer's WebRTC peer in the viewer's namespace. The signalling goes
// through the session's "signal" messages on the relay stream, and a second fake viewer speaks
// screen/1 over the data channel.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/media/direct/peer.h"
#include "tests/screenpeers/screen_rig.h"
#include "tests/testkit/mdns_responder.h"
#include "tests/testkit/netns.h"
#include "tests/webrtcviewer/aiortc_viewer.h"

namespace velmora::webrtcviewer {

namespace sp = screenproto;
using screenpeers::FakeViewer;
using screenpeers::PictureSeq;
using screenpeers::Rig;
using screenpeers::StreamViewer;
using testkit::NetnsPair;

inline constexpr const char* kCodec = "avc1.42E01F";

class DirectPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NetnsPair::Make();
    if (!made) GTEST_SKIP() << made.error().Message();
    pair_ = std::move(*made);
    // Before any thread starts: the tunnel's, the host's and the WebRTC stack's threads all
    // live in the connector's namespace (loopback there carries the link server's traffic).
    auto entered = pair_->Connector().netns->EnterProcess();
    if (!entered) GTEST_SKIP() << entered.error().Message();
    entry_.emplace(std::move(*entered));
    rig_ = std::make_unique<Rig>(
        std::vector<std::vector<std::string>>{{"--every", "10", "--key-every", "5"}}, true,
        screenpeers::FakeHelperPath(),
        [](media::Options& options) { options.Direct = media::direct::Factory(*options.Log); },
        [](tunnel::Options& options) {
          // The fake server sends nothing unasked: the connections must outlive a slow test.
          options.Timings.Dead = 5min;
          options.Timings.StreamDead = 5min;
        });
    ASSERT_NE(rig_->control, nullptr);
  }

  // A relay stream that said hello; the session's token is kept.
  std::unique_ptr<StreamViewer> OpenRelay(const std::string& token = "") {
    sid_ = linkserver::NewStreamID();
    auto relay = rig_->Open(sid_);
    EXPECT_NE(relay, nullptr);
    if (relay == nullptr) return nullptr;
    relay->v.Hello(kCodec, token);
    const auto hello = relay->v.NextNamed("hello");
    EXPECT_TRUE(hello);
    if (!hello) return nullptr;
    token_ = *hello->Text("session");
    return relay;
  }

  void StartViewer(ViewerOptions options) {
    options.prefix = pair_->Viewer().netns->Command({});
    auto started = AiortcViewer::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().Message();
    viewer_ = std::move(*started);
    direct_ = std::make_unique<FakeViewer>(
        [viewer = viewer_.get()](std::vector<std::uint8_t> frame) { (void)viewer->Send(frame); },
        [viewer = viewer_.get()](
            std::chrono::milliseconds timeout) -> std::optional<std::vector<std::uint8_t>> {
          const auto until = std::chrono::steady_clock::now() + timeout;
          for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            auto message = viewer->Recv(std::max(left, 0ms));
            if (!message) return std::nullopt;
            if (!message->text) return std::move(message->data);
          }
        },
        sp::Kind::kDirect);
  }

  // The viewer's offer and candidates go up the relay as "signal" messages; the answer and the
  // connector's candidates come down it, until the data channel is open and the connector's
  // candidates have come. share false: the connector's candidates are withheld from aiortc, so
  // only the connector's checks can reach it.
  void Signal(FakeViewer& relay, bool share = true) {
    const auto offer = viewer_->Offer();
    ASSERT_TRUE(offer) << offer.error().Message();
    relay.Send("signal", {{"kind", std::string("offer")}, {"data", *offer}});
    for (const std::string& candidate : viewer_->Candidates()) {
      relay.Send("signal", {{"kind", std::string("candidate")}, {"data", candidate}});
    }
    const auto until = std::chrono::steady_clock::now() + 10s;
    // The channel may open before the connector's candidates come: aiortc learns its address
    // from the connector's checks.
    while (!viewer_->WaitOpen(0ms) || connector_candidates_.empty()) {
      ASSERT_LT(std::chrono::steady_clock::now(), until)
          << "no open channel or no connector candidate; states "
          << fmt::format("{}", fmt::join(viewer_->States(), ",")) << ", answered " << answered_
          << ", connector candidates " << connector_candidates_.size() << "\n"
          << viewer_->Stderr() << Logs();
      const auto message = relay.Next(50ms);
      if (!message || message->Name != "signal") continue;
      const std::string kind = *message->Text("kind");
      const std::string data = *message->Text("data");
      if (kind == "answer") {
        answered_ = true;
        ASSERT_TRUE(viewer_->Answer(data)) << viewer_->Stderr();
      } else if (kind == "candidate") {
        connector_candidates_.push_back(data);
        if (share) {
          ASSERT_TRUE(viewer_->AddCandidate(data)) << viewer_->Stderr();
        }
      }
    }
  }

  // The viewer's hello on the data channel; the session greets it, sends a key picture and
  // moves the pictures there, reporting "direct" to the server. Gives the key picture's number.
  std::optional<std::uint64_t> Promote() {
    direct_->Hello(kCodec, token_);
    const auto hello = direct_->NextNamed("hello");
    EXPECT_TRUE(hello) << direct_->Violation();
    if (!hello) return std::nullopt;
    EXPECT_EQ(*hello->Text("session"), token_);
    std::optional<std::uint64_t> key;
    for (;;) {
      auto message = direct_->Next(5s);
      EXPECT_TRUE(message) << "no use_direct; " << direct_->Violation();
      if (!message) return std::nullopt;
      if (message->Name == "video" && message->Bool("key") == true)
        key = PictureSeq(message->Data());
      if (message->Name == "path") {
        EXPECT_EQ(*message->Text("op"), "use_direct");
        break;
      }
    }
    EXPECT_TRUE(key) << "no key picture before use_direct";
    EXPECT_EQ(
        rig_->control->NextText(R"({"t":"path")", 3s).value_or(""),
        fmt::format(R"({{"t":"path","stream_id":"{}","op":"direct","token":"{}"}})", sid_, token_));
    return key;
  }

  // The pictures are back on the relay: it is told "use_relay", the server is told "relay",
  // and pictures follow from a key picture on.
  void ExpectBackOnRelay(FakeViewer& relay, std::chrono::milliseconds timeout = 5s) {
    const auto path = relay.NextNamed("path", timeout);
    ASSERT_TRUE(path) << Logs();
    EXPECT_EQ(*path->Text("op"), "use_relay");
    EXPECT_EQ(
        rig_->control->NextText(R"({"t":"path")", 3s).value_or(""),
        fmt::format(R"({{"t":"path","stream_id":"{}","op":"relay","token":"{}"}})", sid_, token_));
    const auto first = relay.NextNamed("video", 5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Bool("key"), true);
    ExpectPicturesAfter(relay, *PictureSeq(first->Data()), 3);
  }

  // The connector's log, for failure messages.
  std::string Logs() const {
    std::string out = fmt::format("\n{} log lines", rig_->h.lines->Items().size());
    for (const auto& line : rig_->h.lines->Items()) {
      out += "\n" + line.message;
      for (const auto& [key, value] : line.attrs) out += " " + key + "=" + value;
    }
    return out;
  }

  // The pictures that follow, intact and each the next one.
  void ExpectPicturesAfter(FakeViewer& viewer, std::uint64_t last, int count) {
    for (int i = 0; i < count; ++i) {
      const auto message = viewer.NextNamed("video", 5s);
      ASSERT_TRUE(message) << "picture " << i << " " << viewer.Violation();
      const auto seq = PictureSeq(message->Data());
      ASSERT_TRUE(seq) << "picture " << i << " is not intact";
      ASSERT_EQ(*seq, last + 1);
      last = *seq;
    }
  }

  std::unique_ptr<NetnsPair> pair_;
  std::optional<testkit::NetnsEntry> entry_;
  std::unique_ptr<Rig> rig_;
  std::unique_ptr<AiortcViewer> viewer_;
  std::unique_ptr<FakeViewer> direct_;
  std::string sid_;
  std::string token_;
  bool answered_ = false;
  std::vector<std::string> connector_candidates_;
};

}  // namespace velmora::webrtcviewer
