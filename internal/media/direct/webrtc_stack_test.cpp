// The stack as the direct path sets it up, answering an offer made by a second stack, inside a
// network namespace made for the test (with a public address next to the private ones).
#define GST_USE_UNSTABLE_API
#include "internal/media/direct/webrtc_stack.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/media/direct/interfaces.h"
#include "tests/testkit/netns.h"

// GLib keeps one allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libglib-2.0.so\n"; }

namespace velmora::media::direct {
namespace {

using namespace std::chrono_literals;

// The viewer's side, a stack of the test's own that offers one "screen/1" data channel.
class Offerer {
 public:
  Offerer() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    g_signal_emit_by_name(webrtc_, "create-data-channel", "screen/1", nullptr, &channel_);
  }
  Offerer(const Offerer&) = delete;
  Offerer& operator=(const Offerer&) = delete;
  ~Offerer() {
    if (channel_ != nullptr) g_object_unref(channel_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  std::string Offer() {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &offer, nullptr);
    gst_promise_unref(promise);
    if (offer == nullptr) return "";
    gchar* sdp = gst_sdp_message_as_text(offer->sdp);
    std::string text = sdp;
    g_free(sdp);
    gst_webrtc_session_description_free(offer);
    return text;
  }

 private:
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  GstWebRTCDataChannel* channel_ = nullptr;
};

class WebrtcStackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testkit::Netns::Make("velmora-stack-" + std::to_string(::getpid()));
    if (!made) GTEST_SKIP() << made.error().Message();
    netns_ = std::move(*made);
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"link", "add", "veth0", "type", "veth", "peer", "name", "veth1"},
             {"addr", "add", "10.232.0.1/24", "dev", "veth0"},
             {"addr", "add", "203.0.113.7/24", "dev", "veth0"},
             {"addr", "add", "10.232.0.2/24", "dev", "veth1"},
             {"link", "set", "veth0", "up"},
             {"link", "set", "veth1", "up"}}) {
      const auto done = netns_->Ip(arguments);
      if (!done) GTEST_SKIP() << "could not make a veth pair: " << done.error().Message();
    }
    // The whole test, and the stack's threads it starts, run inside the namespace.
    auto entered = netns_->Enter();
    ASSERT_TRUE(entered) << entered.error().Message();
    entry_.emplace(std::move(*entered));
    ASSERT_TRUE(gst_init_check(nullptr, nullptr, nullptr));
  }
  void TearDown() override { entry_.reset(); }

  std::unique_ptr<testkit::Netns> netns_;
  std::optional<testkit::NetnsEntry> entry_;
};

TEST_F(WebrtcStackTest, AnswersWithPrivateCandidatesOnly) {
  const auto local = PrivateInterfaceAddresses();
  ASSERT_TRUE(local) << local.error().Message();
  ASSERT_EQ(local->size(), 2u);
  // One of the two: the stack gathers on that address alone.
  const IPv4 only = (*local)[0].address;

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::string> candidates;
  auto stack = WebrtcStack::Make({only}, {.candidate =
                                              [&](std::string candidate) {
                                                const std::lock_guard lock(mutex);
                                                candidates.push_back(std::move(candidate));
                                                arrived.notify_all();
                                              },
                                          .channel = {},
                                          .state = {},
                                          .gone = {}});
  ASSERT_TRUE(stack) << stack.error().Message();

  Offerer viewer;
  const std::string offer = viewer.Offer();
  ASSERT_NE(offer.find("webrtc-datachannel"), std::string::npos) << offer;
  const auto answer = (*stack)->Answer(offer);
  ASSERT_TRUE(answer) << answer.error().Message();
  EXPECT_NE(answer->sdp.find("m=application"), std::string::npos) << answer->sdp;
  EXPECT_NE(answer->sdp.find("webrtc-datachannel"), std::string::npos) << answer->sdp;

  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return !candidates.empty(); }));
  for (const std::string& text : candidates) {
    const auto candidate = ParseCandidate(text);
    ASSERT_TRUE(candidate) << text;
    EXPECT_EQ(Admit(*candidate), Admission::usable) << text;
    EXPECT_EQ(candidate->address, FormatIPv4(only)) << text;
  }
}

TEST_F(WebrtcStackTest, AddsOnlyCandidatesThatArePrivateUdp) {
  auto stack = WebrtcStack::Make({{10, 232, 0, 1}}, {});
  ASSERT_TRUE(stack) << stack.error().Message();
  Offerer viewer;
  ASSERT_TRUE((*stack)->Answer(viewer.Offer()));
  const auto candidate = [](const char* text) {
    auto parsed = ParseCandidate(text);
    EXPECT_TRUE(parsed) << text;
    return parsed.value_or(Candidate{});
  };
  EXPECT_TRUE(
      (*stack)->AddCandidate(candidate("candidate:1 1 udp 2130706431 10.232.0.2 5000 typ host")));
  // The stack's own check holds even when a caller forgot to judge the candidate.
  for (const char* text : {"candidate:1 1 udp 2130706431 8.8.8.8 5000 typ host",
                           "candidate:1 1 udp 2130706431 2001:db8::1 5000 typ host",
                           "candidate:1 1 tcp 2105524479 10.232.0.2 9 typ host tcptype active",
                           "candidate:1 1 udp 2130706431 nobody.local 5000 typ host"}) {
    EXPECT_FALSE((*stack)->AddCandidate(candidate(text))) << text;
  }
}

TEST_F(WebrtcStackTest, RefusesNoAddressesAndAGarbageOffer) {
  EXPECT_FALSE(WebrtcStack::Make({}, {}));
  auto stack = WebrtcStack::Make({{10, 232, 0, 1}}, {});
  ASSERT_TRUE(stack) << stack.error().Message();
  EXPECT_FALSE((*stack)->Answer("garbage"));
}

}  // namespace
}  // namespace velmora::media::direct
