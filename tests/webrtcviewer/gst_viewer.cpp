// The viewer's WebRTC peer written in C++ on GStreamer's webrtcbin with libnice, for the benchmark
// and as a second independent stack for the tests: unlike the Python peer, it is fast enough
// that the time and CPU of the connector's side show. It speaks the Python peer's JSON-line
// protocol on its standard input and output (see aiortc_viewer.py) for the commands the benchmark
// uses: offer (gathering first, candidates given as "candidate" events before the reply), answer,
// candidate, send, close, exit. Its messages come as "binary_raw" events followed by their bytes as
// they are, with "at_us", the monotonic clock when the message came off the stack, so a driver can
// tell the stack's and wire's time from the pipe's. Its streaming threads share one processor.
//
//   velmora-gst-viewer [--label LABEL] [--gather ADDRESS]...
#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "tests/webrtcviewer/affinity.h"
#include "tests/webrtcviewer/viewer_events.h"

// GLib and GStreamer keep allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgstreamer-1.0.so\nleak:libgobject-2.0.so\n";
}

namespace {

using velmora::json::Value;
using velmora::webrtcviewer::Emit;
using velmora::webrtcviewer::EmitMessage;
using velmora::webrtcviewer::Event;
using velmora::webrtcviewer::Field;
using velmora::webrtcviewer::MonotonicMicros;
using velmora::webrtcviewer::ServeCommands;

struct Viewer {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> candidates;  // gathered so far
  bool gathered = false;
};

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
    GstStreamStatusType type{};
    gst_message_parse_stream_status(message, &type, nullptr);
    if (type == GST_STREAM_STATUS_TYPE_ENTER) {
      static_cast<velmora::webrtcviewer::SharedProcessor*>(data)->Join();
    }
  }
  return GST_BUS_DROP;
}

void onMessageData(GstWebRTCDataChannel*, GBytes* bytes, gpointer) {
  const std::uint64_t at = MonotonicMicros();
  gsize size = 0;
  const auto* data = static_cast<const std::uint8_t*>(g_bytes_get_data(bytes, &size));
  EmitMessage({data, size}, at);
}

void onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer) {
  Value e = Event("text");
  e.Set("text", Value::FromString(text != nullptr ? text : ""));
  Emit(std::move(e));
}

void onOpen(GstWebRTCDataChannel* channel, gpointer) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  Value e = Event("open");
  e.Set("label", Value::FromString(label != nullptr ? label : ""));
  g_free(label);
  Emit(std::move(e));
}

void onClose(GstWebRTCDataChannel*, gpointer) { Emit(Event("channel_closed")); }

void onCandidate(GstElement*, guint, gchar* text, gpointer data) {
  auto* viewer = static_cast<Viewer*>(data);
  const std::lock_guard lock(viewer->mu);
  viewer->candidates.emplace_back(text);
}

void onGathering(GObject* webrtc, GParamSpec*, gpointer data) {
  auto* viewer = static_cast<Viewer*>(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtc, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  const std::lock_guard lock(viewer->mu);
  viewer->gathered = true;
  viewer->changed.notify_all();
}

void onState(GObject* webrtc, GParamSpec*, gpointer) {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  static constexpr const char* kNames[] = {"new",          "connecting", "connected",
                                           "disconnected", "failed",     "closed"};
  Value e = Event("state");
  e.Set("state", Value::FromString(kNames[std::min<int>(state, 5)]));
  Emit(std::move(e));
}

// Waits for a promise; gives the error text, empty on success.
std::string await(GstPromise* promise, const GstStructure** reply) {
  if (gst_promise_wait(promise) != GST_PROMISE_RESULT_REPLIED) return "no reply";
  const GstStructure* r = gst_promise_get_reply(promise);
  if (r != nullptr && gst_structure_has_field(r, "error")) {
    GError* error = nullptr;
    gst_structure_get(r, "error", G_TYPE_ERROR, &error, nullptr);
    std::string why = error != nullptr ? error->message : "error";
    if (error != nullptr) g_error_free(error);
    return why;
  }
  if (reply != nullptr) *reply = r;
  return {};
}

std::string setDescription(Viewer& viewer, const char* signal, GstWebRTCSDPType type,
                           const std::string& sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new_from_text(sdp.c_str(), &message);
  GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(type, message);
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(viewer.webrtc, signal, description, promise);
  gst_webrtc_session_description_free(description);
  std::string why = await(promise, nullptr);
  gst_promise_unref(promise);
  return why;
}

// Gives the offer's SDP with every gathered candidate in it, or fails with the reason.
std::string makeOffer(Viewer& viewer, std::string& sdp) {
  GstPromise* promise = gst_promise_new();
  g_signal_emit_by_name(viewer.webrtc, "create-offer", nullptr, promise);
  const GstStructure* reply = nullptr;
  std::string why = await(promise, &reply);
  GstWebRTCSessionDescription* offer = nullptr;
  if (why.empty()) {
    gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
  }
  gst_promise_unref(promise);
  if (!why.empty()) return why;
  if (offer == nullptr) return "no offer";
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  sdp = text;
  g_free(text);
  promise = gst_promise_new();
  g_signal_emit_by_name(viewer.webrtc, "set-local-description", offer, promise);
  gst_webrtc_session_description_free(offer);
  why = await(promise, nullptr);
  gst_promise_unref(promise);
  if (!why.empty()) return why;
  std::unique_lock lock(viewer.mu);
  if (!viewer.changed.wait_for(lock, std::chrono::seconds(10), [&] { return viewer.gathered; })) {
    return "gathering did not complete";
  }
  for (const std::string& candidate : viewer.candidates) {
    Value e = Event("candidate");
    e.Set("candidate",
          Value::FromString(candidate.starts_with("a=") ? candidate.substr(2) : candidate));
    Emit(std::move(e));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string label = "screen/1";
  std::vector<std::string> gather;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--label" && i + 1 < argc) {
      label = argv[++i];
    } else if (arg == "--gather" && i + 1 < argc) {
      gather.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "velmora-gst-viewer: unsupported argument %s\n", argv[i]);
      return 2;
    }
  }
  gst_init(nullptr, nullptr);
  Viewer viewer;
  viewer.pipeline = gst_pipeline_new(nullptr);
  viewer.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (viewer.webrtc == nullptr) {
    std::fprintf(stderr, "velmora-gst-viewer: no webrtcbin\n");
    return 1;
  }
  gst_bin_add(GST_BIN(viewer.pipeline), viewer.webrtc);
  g_object_set(viewer.webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  GObject* ice = nullptr;
  g_object_get(viewer.webrtc, "ice-agent", &ice, nullptr);
  g_object_set(ice, "ice-tcp", FALSE, "ice-udp", TRUE, nullptr);
  for (const std::string& address : gather) {
    gboolean added = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
  }
  g_object_unref(ice);
  g_signal_connect(viewer.webrtc, "on-ice-candidate", G_CALLBACK(onCandidate), &viewer);
  g_signal_connect(viewer.webrtc, "notify::ice-gathering-state", G_CALLBACK(onGathering), &viewer);
  g_signal_connect(viewer.webrtc, "notify::connection-state", G_CALLBACK(onState), nullptr);
  velmora::webrtcviewer::SharedProcessor processor;  // outlives the pipeline
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(viewer.pipeline));
  gst_bus_set_sync_handler(bus, onBusMessage, &processor, nullptr);
  gst_object_unref(bus);
  gst_element_set_state(viewer.pipeline, GST_STATE_PLAYING);

  GstStructure* options = gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, TRUE, nullptr);
  g_signal_emit_by_name(viewer.webrtc, "create-data-channel", label.c_str(), options,
                        &viewer.channel);
  gst_structure_free(options);
  if (viewer.channel == nullptr) {
    std::fprintf(stderr, "velmora-gst-viewer: no data channel\n");
    return 1;
  }
  g_signal_connect(viewer.channel, "on-open", G_CALLBACK(onOpen), nullptr);
  g_signal_connect(viewer.channel, "on-message-data", G_CALLBACK(onMessageData), nullptr);
  g_signal_connect(viewer.channel, "on-message-string", G_CALLBACK(onMessageString), nullptr);
  g_signal_connect(viewer.channel, "on-close", G_CALLBACK(onClose), nullptr);

  ServeCommands([&](std::string_view op, const Field& field, Value& reply) {
    std::string why;
    if (op == "offer") {
      std::string sdp;
      why = makeOffer(viewer, sdp);
      reply.Set("sdp", Value::FromString(sdp));
    } else if (op == "answer") {
      why = setDescription(viewer, "set-remote-description", GST_WEBRTC_SDP_TYPE_ANSWER,
                           field("sdp"));
    } else if (op == "candidate") {
      std::string text = field("candidate");
      if (text.starts_with("a=")) text = text.substr(2);
      g_signal_emit_by_name(viewer.webrtc, "add-ice-candidate", 0u, text.c_str());
    } else if (op == "send") {
      auto data = velmora::base::DecodeBase64URL(field("data"));
      if (!data) {
        why = data.error().Message();
      } else {
        GBytes* bytes = g_bytes_new(data->data(), data->size());
        gst_webrtc_data_channel_send_data(viewer.channel, bytes);
        g_bytes_unref(bytes);
      }
    } else if (op == "send_text") {
      gst_webrtc_data_channel_send_string(viewer.channel, field("text").c_str());
    } else if (op == "close_channel") {
      gst_webrtc_data_channel_close(viewer.channel);
    } else if (op == "close") {
      gst_element_set_state(viewer.pipeline, GST_STATE_NULL);
    } else {
      why = "unknown op " + std::string(op);
    }
    return why;
  });
  gst_element_set_state(viewer.pipeline, GST_STATE_NULL);
  g_object_unref(viewer.channel);
  gst_object_unref(viewer.pipeline);
  return 0;
}
