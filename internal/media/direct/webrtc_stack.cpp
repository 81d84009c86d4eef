#define GST_USE_UNSTABLE_API
#include "internal/media/direct/webrtc_stack.h"

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "internal/media/direct/mdns.h"
#include "internal/media/direct/sdp_filter.h"

namespace velmora::media::direct {

struct WebrtcStack::Native {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  Events events;

  ~Native() {
    if (pipeline == nullptr) return;
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
  }
};

namespace {

// Runs on webrtcbin's thread: reads nothing of webrtcbin's and hands the text on.
void onIceCandidate(GstElement*, guint, gchar* text, gpointer data) {
  const auto* native = static_cast<const WebrtcStack::Native*>(data);
  const base::Result<Candidate> candidate = ParseCandidate(text);
  if (!candidate || Admit(*candidate) != Admission::usable) return;
  if (native->events.candidate) native->events.candidate(candidate->Text());
}

// Waits for an action's promise; the reply's "error" field is the stack's failure.
base::Result<const GstStructure*> await(GstPromise* promise, std::string_view what) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) {
    return base::Fail("{}: no reply from the WebRTC stack", what);
  }
  const GstStructure* reply = gst_promise_get_reply(promise);
  GError* error = nullptr;
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
    const std::string message = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return base::Fail("{}: {}", what, message);
  }
  return reply;
}

struct PromiseRef {
  GstPromise* promise = gst_promise_new();
  ~PromiseRef() { gst_promise_unref(promise); }
};

}  // namespace

base::Result<std::unique_ptr<WebrtcStack>> WebrtcStack::Make(
    const std::vector<IPv4>& local_addresses, Events events) {
  if (local_addresses.empty()) return base::Fail("no private IPv4 address to use");
  GError* init_error = nullptr;
  if (!gst_init_check(nullptr, nullptr, &init_error)) {
    const std::string message = init_error != nullptr ? init_error->message : "unknown error";
    if (init_error != nullptr) g_error_free(init_error);
    return base::Fail("starting the WebRTC stack: {}", message);
  }
  auto native = std::make_unique<Native>();
  native->events = std::move(events);
  native->pipeline = gst_pipeline_new(nullptr);
  native->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (native->pipeline == nullptr || native->webrtc == nullptr) {
    if (native->webrtc != nullptr) gst_object_unref(native->webrtc);
    return base::Fail("starting the WebRTC stack: no webrtcbin element");
  }
  gst_bin_add(GST_BIN(native->pipeline), native->webrtc);
  g_object_set(native->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);

  GObject* ice = nullptr;
  g_object_get(native->webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return base::Fail("starting the WebRTC stack: no ICE agent");
  g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  for (const IPv4& address : local_addresses) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", FormatIPv4(address).c_str(), &added);
    if (!added) {
      g_object_unref(ice);
      return base::Fail("the WebRTC stack refused the address {}", FormatIPv4(address));
    }
  }
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr) {
    g_object_set(agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
    g_object_unref(agent);
  }
  g_object_unref(ice);

  g_signal_connect(native->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), native.get());
  if (gst_element_set_state(native->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Fail("starting the WebRTC stack: the pipeline did not start");
  }
  return std::unique_ptr<WebrtcStack>(new WebrtcStack(std::move(native)));
}

WebrtcStack::WebrtcStack(std::unique_ptr<Native> native) : native_(std::move(native)) {}

WebrtcStack::~WebrtcStack() = default;

base::Result<std::string> WebrtcStack::Answer(std::string_view offer) {
  base::Result<FilteredOffer> filtered = FilterOffer(offer);
  if (!filtered) return base::Fail(filtered.error());
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(filtered->sdp.c_str(), &sdp) != GST_SDP_OK) {
    return base::Fail("the offer is not SDP");
  }
  GstWebRTCSessionDescription* remote =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  {
    const PromiseRef set_remote;
    g_signal_emit_by_name(native_->webrtc, "set-remote-description", remote, set_remote.promise);
    gst_webrtc_session_description_free(remote);
    const auto replied = await(set_remote.promise, "setting the offer");
    if (!replied) return base::Fail(replied.error());
  }
  GstWebRTCSessionDescription* answer = nullptr;
  {
    const PromiseRef create;
    g_signal_emit_by_name(native_->webrtc, "create-answer", nullptr, create.promise);
    const auto replied = await(create.promise, "creating the answer");
    if (!replied) return base::Fail(replied.error());
    gst_structure_get(*replied, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (answer == nullptr) return base::Fail("creating the answer: no answer");
  }
  gchar* text = gst_sdp_message_as_text(answer->sdp);
  std::string answer_text = text != nullptr ? text : "";
  g_free(text);
  const PromiseRef set_local;
  g_signal_emit_by_name(native_->webrtc, "set-local-description", answer, set_local.promise);
  gst_webrtc_session_description_free(answer);
  const auto replied = await(set_local.promise, "setting the answer");
  if (!replied) return base::Fail(replied.error());
  return answer_text;
}

base::Result<void> WebrtcStack::AddCandidate(std::string_view text,
                                             std::chrono::milliseconds resolve_timeout) {
  base::Result<Candidate> candidate = ParseCandidate(text);
  if (!candidate) return base::Fail(candidate.error());
  switch (Admit(*candidate)) {
    case Admission::refused:
      return base::Fail("refused the candidate for {}: only UDP over private IPv4 takes part",
                        candidate->address);
    case Admission::resolve: {
      const base::Result<IPv4> resolved = ResolveLocal(candidate->address, resolve_timeout);
      if (!resolved) return base::Fail(resolved.error());
      candidate->address = FormatIPv4(*resolved);
      break;
    }
    case Admission::usable:
      break;
  }
  // One bundled section: line index 0.
  g_signal_emit_by_name(native_->webrtc, "add-ice-candidate", 0u, candidate->Text().c_str());
  return {};
}

}  // namespace velmora::media::direct
