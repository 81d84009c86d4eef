#define GST_USE_UNSTABLE_API
#include "internal/media/direct/webrtc_stack.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <netinet/in.h>
#include <nice/agent.h>

#include <array>
#include <cstring>
#include <mutex>

#include "internal/media/direct/affinity.h"
#include "internal/media/direct/sdp_filter.h"

namespace velmora::media::direct {

namespace {

// Connects a handler whose data is a share of `data`, released by GLib when the handler goes
// (after a call that runs at that moment has returned).
template <typename T>
gulong connectShared(gpointer instance, const char* signal, GCallback callback,
                     std::shared_ptr<T> data) {
  auto held = std::make_unique<std::shared_ptr<T>>(std::move(data));
  return g_signal_connect_data(
      instance, signal, callback, held.release(),
      [](gpointer share, GClosure*) {
        const std::unique_ptr<std::shared_ptr<T>> drop(static_cast<std::shared_ptr<T>*>(share));
      },
      GConnectFlags{});
}

template <typename T>
const T& shared(gpointer data) {
  return **static_cast<const std::shared_ptr<T>*>(data);
}

std::string takeText(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

}  // namespace

struct StackChannel::Native {
  GstWebRTCDataChannel* dc;  // a reference of our own
  std::mutex mu;
  std::vector<gulong> handlers;

  explicit Native(GstWebRTCDataChannel* channel)
      : dc(static_cast<GstWebRTCDataChannel*>(g_object_ref(channel))) {}
  ~Native() {
    disconnect();
    g_object_unref(dc);
  }
  void disconnect() {
    const std::lock_guard lock(mu);
    for (const gulong id : handlers) g_signal_handler_disconnect(dc, id);
    handlers.clear();
  }
};

namespace {

using Handlers = StackChannel::Handlers;

void onChannelOpen(GstWebRTCDataChannel*, gpointer data) {
  if (const auto& h = shared<Handlers>(data); h.opened) h.opened();
}
void onChannelData(GstWebRTCDataChannel*, GBytes* bytes, gpointer data) {
  const auto& h = shared<Handlers>(data);
  if (!h.message) return;
  gsize size = 0;
  const auto* begin =
      static_cast<const std::uint8_t*>(bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
  h.message(begin != nullptr ? std::vector<std::uint8_t>(begin, begin + size)
                             : std::vector<std::uint8_t>{});
}
void onChannelText(GstWebRTCDataChannel*, gchar*, gpointer data) {
  if (const auto& h = shared<Handlers>(data); h.message) h.message({});
}
void onChannelClose(GstWebRTCDataChannel*, gpointer data) {
  if (const auto& h = shared<Handlers>(data); h.closed) h.closed();
}

}  // namespace

StackChannel::StackChannel(std::unique_ptr<Native> native) : native_(std::move(native)) {}
StackChannel::~StackChannel() = default;

std::string StackChannel::Label() const {
  gchar* label = nullptr;
  g_object_get(native_->dc, "label", &label, nullptr);
  return takeText(label);
}

bool StackChannel::IsOpen() const {
  GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CLOSED;
  g_object_get(native_->dc, "ready-state", &state, nullptr);
  return state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
}

void StackChannel::Handle(Handlers handlers) {
  const auto held = std::make_shared<const Handlers>(std::move(handlers));
  const std::lock_guard lock(native_->mu);
  native_->handlers.push_back(
      connectShared(native_->dc, "on-open", G_CALLBACK(onChannelOpen), held));
  native_->handlers.push_back(
      connectShared(native_->dc, "on-message-data", G_CALLBACK(onChannelData), held));
  native_->handlers.push_back(
      connectShared(native_->dc, "on-message-string", G_CALLBACK(onChannelText), held));
  native_->handlers.push_back(
      connectShared(native_->dc, "on-close", G_CALLBACK(onChannelClose), held));
}

void StackChannel::Release() { native_->disconnect(); }

base::Result<void> StackChannel::Send(std::span<const std::uint8_t> message) {
  GBytes* bytes = g_bytes_new(message.data(), message.size());
  GError* error = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(native_->dc, bytes, &error);
  g_bytes_unref(bytes);
  if (sent) return {};
  const std::string why = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return base::Fail("sending on the data channel: {}", why);
}

std::uint64_t StackChannel::BufferedAmount() const {
  guint64 buffered = 0;
  g_object_get(native_->dc, "buffered-amount", &buffered, nullptr);
  return buffered;
}

void StackChannel::Close() { gst_webrtc_data_channel_close(native_->dc); }

struct WebrtcStack::Native {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;  // owned by the pipeline
  GObject* agent = nullptr;      // a reference of our own
  std::shared_ptr<const Events> events;
  std::vector<gulong> webrtc_handlers;
  gulong agent_handler = 0;
  bool stopped = false;

  void stop() {
    if (stopped || pipeline == nullptr) return;
    stopped = true;
    gst_element_set_state(pipeline, GST_STATE_NULL);
  }

  ~Native() {
    if (pipeline == nullptr) return;
    stop();
    for (const gulong id : webrtc_handlers) g_signal_handler_disconnect(webrtc, id);
    if (agent != nullptr) {
      if (agent_handler != 0) g_signal_handler_disconnect(agent, agent_handler);
      g_object_unref(agent);
    }
    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(pipeline));
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline);
  }
};

namespace {

using Events = WebrtcStack::Events;

// Runs on webrtcbin's thread: reads nothing of webrtcbin's and hands the text on.
void onIceCandidate(GstElement*, guint, gchar* text, gpointer data) {
  const auto& events = shared<const Events>(data);
  const base::Result<Candidate> candidate = ParseCandidate(text);
  if (!candidate || Admit(*candidate) != Admission::usable) return;
  if (events.candidate) events.candidate(candidate->Text());
}

void onDataChannel(GstElement*, GstWebRTCDataChannel* dc, gpointer data) {
  const auto& events = shared<const Events>(data);
  auto channel = std::make_shared<StackChannel>(std::make_unique<StackChannel::Native>(dc));
  if (events.channel) events.channel(std::move(channel));
}

void onConnectionState(GObject*, GParamSpec*, gpointer data) {
  if (const auto& events = shared<const Events>(data); events.state) events.state();
}

// Runs on the ICE agent's thread, before any data can flow over the pair.
void onSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate* remote,
                    gpointer data) {
  const auto& events = shared<const Events>(data);
  std::array<std::uint8_t, 4> address{};
  bool ipv4 = remote != nullptr && nice_address_ip_version(&remote->addr) == 4;
  if (ipv4) {
    sockaddr_in inet{};
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&inet));
    std::memcpy(address.data(), &inet.sin_addr, address.size());
  }
  if (ipv4 && privateIPv4(address)) return;
  std::array<gchar, NICE_ADDRESS_STRING_LEN> text{};
  if (remote != nullptr) nice_address_to_string(&remote->addr, text.data());
  if (events.gone) {
    events.gone(std::string("the selected pair's remote address ") + text.data() +
                " is not private IPv4");
  }
}

// The SCTP encoder reports the end of the association as a write error. The viewer's close
// ends it (a peer that closes aborts the association), while the path under it still works: a
// lost path shows as the connection's failure instead, long before any such error.
bool viewerClosed(GstMessage* message, const GError* error) {
  return error != nullptr && error->domain == GST_RESOURCE_ERROR &&
         error->code == GST_RESOURCE_ERROR_WRITE &&
         std::string_view(G_OBJECT_TYPE_NAME(GST_MESSAGE_SRC(message))) == "GstSctpEnc";
}

// What the bus handler holds: the events, and the processor of the stack's streaming threads.
struct BusShare {
  std::shared_ptr<const Events> events;
  mutable SharedProcessor processor;
};

GstBusSyncReply onBusMessage(GstBus*, GstMessage* message, gpointer data) {
  const auto& share = shared<BusShare>(data);
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_STREAM_STATUS) {
    // Posted by a streaming thread as it starts, from that thread.
    GstStreamStatusType type{};
    gst_message_parse_stream_status(message, &type, nullptr);
    if (type == GST_STREAM_STATUS_TYPE_ENTER) share.processor.Join();
    return GST_BUS_DROP;
  }
  if (GST_MESSAGE_TYPE(message) != GST_MESSAGE_ERROR) return GST_BUS_DROP;
  GError* error = nullptr;
  gst_message_parse_error(message, &error, nullptr);
  std::string why;
  if (viewerClosed(message, error)) {
    why = "the viewer closed the connection";
  } else {
    why = "the WebRTC stack failed: ";
    why += error != nullptr ? error->message : "unknown error";
  }
  if (error != nullptr) g_error_free(error);
  if (share.events->gone) share.events->gone(why);
  return GST_BUS_DROP;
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
  native->events = std::make_shared<const Events>(std::move(events));
  native->pipeline = gst_pipeline_new(nullptr);
  native->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (native->pipeline == nullptr || native->webrtc == nullptr) {
    if (native->webrtc != nullptr) gst_object_unref(native->webrtc);
    if (native->pipeline != nullptr) gst_object_unref(native->pipeline);
    native->pipeline = nullptr;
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
  g_object_get(ice, "agent", &native->agent, nullptr);
  g_object_unref(ice);
  if (native->agent == nullptr) return base::Fail("starting the WebRTC stack: no ICE agent");
  // Keep-alives that are checks, so a vanished viewer ends in "failed".
  g_object_set(native->agent, "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
  native->agent_handler = connectShared(native->agent, "new-selected-pair-full",
                                        G_CALLBACK(onSelectedPair), native->events);

  native->webrtc_handlers = {
      connectShared(native->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), native->events),
      connectShared(native->webrtc, "on-data-channel", G_CALLBACK(onDataChannel), native->events),
      connectShared(native->webrtc, "notify::connection-state", G_CALLBACK(onConnectionState),
                    native->events),
  };
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(native->pipeline));
  auto bus_share = std::make_shared<BusShare>();
  bus_share->events = native->events;
  auto held = std::make_unique<std::shared_ptr<BusShare>>(std::move(bus_share));
  gst_bus_set_sync_handler(bus, onBusMessage, held.release(), [](gpointer share) {
    const std::unique_ptr<std::shared_ptr<BusShare>> drop(
        static_cast<std::shared_ptr<BusShare>*>(share));
  });
  gst_object_unref(bus);

  if (gst_element_set_state(native->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::Fail("starting the WebRTC stack: the pipeline did not start");
  }
  return std::unique_ptr<WebrtcStack>(new WebrtcStack(std::move(native)));
}

WebrtcStack::WebrtcStack(std::unique_ptr<Native> native) : native_(std::move(native)) {}

WebrtcStack::~WebrtcStack() = default;

base::Result<WebrtcStack::Answered> WebrtcStack::Answer(std::string_view offer) {
  base::Result<FilteredOffer> filtered = FilterOffer(offer);
  if (!filtered) return base::Fail(filtered.error());
  // The very message the filter judged; the description takes it over.
  GstWebRTCSessionDescription* remote =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, filtered->sdp.release());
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
  return Answered{.sdp = std::move(answer_text),
                  .to_resolve = std::move(filtered->to_resolve),
                  .refused = std::move(filtered->refused)};
}

base::Result<void> WebrtcStack::AddCandidate(const Candidate& candidate, std::size_t media_index) {
  if (Admit(candidate) != Admission::usable) return base::Fail(Refusal(candidate));
  g_signal_emit_by_name(native_->webrtc, "add-ice-candidate", static_cast<guint>(media_index),
                        candidate.Text().c_str());
  return {};
}

}  // namespace velmora::media::direct

namespace velmora::media::direct {

bool WebrtcStack::ConnectionFailed() const {
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(native_->webrtc, "connection-state", &state, nullptr);
  return state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
         state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED;
}

void WebrtcStack::Stop() { native_->stop(); }

}  // namespace velmora::media::direct
