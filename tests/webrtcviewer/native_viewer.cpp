// The viewer's WebRTC peer on the connector's own layers (libnice's ICE, the DTLS transport and
// the SCTP association), for the benchmark: it costs little enough that the connector's side
// shows. It speaks the Python peer's JSON-line protocol on its standard input and output (see
// aiortc_viewer.py) for the commands the benchmark uses: offer (gathering first, candidates given
// as "candidate" events before the reply), answer, candidate, send, close_channel, close, exit.
// Its messages come as "binary_raw" events followed by their bytes as they are, with "at_us", the
// monotonic clock when the message came off the association, so a driver can tell the stack's and
// wire's time from the pipe's.
//
//   velmora-native-viewer [--label LABEL] [--gather ADDRESS]...
#include <glib.h>
#include <nice/agent.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/media/direct/dtls.h"
#include "internal/media/direct/sctp.h"
#include "internal/media/direct/sdp_answer.h"
#include "internal/media/direct/sdp_filter.h"
#include "tests/webrtcviewer/viewer_events.h"

// GLib keeps allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\n";
}

namespace {

using namespace velmora::media::direct;
using velmora::json::Value;
using velmora::webrtcviewer::Emit;
using velmora::webrtcviewer::EmitMessage;
using velmora::webrtcviewer::Event;
using velmora::webrtcviewer::Field;
using velmora::webrtcviewer::MonotonicMicros;
using velmora::webrtcviewer::ServeCommands;

std::string takeText(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

// The viewer's side: it offers, controls ICE, and opens the channel once SCTP is up. The agent's
// loop runs on loop_thread; the transports live until the end of main.
struct Viewer {
  std::string label;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread loop_thread;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  std::optional<DtlsCertificate> certificate;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpAssociation> sctp;
  std::shared_ptr<SctpChannel> channel;
  std::function<void(std::span<const std::uint8_t>)> to_sctp;
  bool client = false;
  std::atomic<bool> started{false};

  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> candidates;
  bool gathered = false;
  std::string state = "new";

  void setState(const std::string& now) {
    {
      const std::lock_guard lock(mu);
      if (state == now) return;
      state = now;
    }
    Value e = Event("state");
    e.Set("state", Value::FromString(now));
    Emit(e);
  }

  void transmit(std::span<const std::uint8_t> datagram) const {
    nice_agent_send(agent, stream, 1, static_cast<guint>(datagram.size()),
                    reinterpret_cast<const gchar*>(datagram.data()));
  }

  // Runs job on the loop thread and waits for it: the transports change only there.
  void onLoop(std::function<void()> job) {
    std::promise<void> done;
    struct Call {
      std::function<void()> job;
      std::promise<void>* done;
    } call{std::move(job), &done};
    g_main_context_invoke(
        context,
        [](gpointer data) {
          auto* c = static_cast<Call*>(data);
          c->job();
          c->done->set_value();
          return G_SOURCE_REMOVE;
        },
        &call);
    done.get_future().wait();
  }

  std::shared_ptr<SctpChannel> openChannel() {
    const std::lock_guard lock(mu);
    return channel;
  }

  void opened() {
    Value e = Event("open");
    e.Set("label", Value::FromString(label));
    Emit(e);
  }

  // The loop thread.
  void received(std::span<const std::uint8_t> datagram) {
    if (!dtls) return;
    auto outcome = dtls->Receive(datagram, to_sctp);
    if (!outcome) {
      std::fprintf(stderr, "velmora-native-viewer: %s\n", outcome.error().Message().c_str());
      setState("failed");
      return;
    }
    if (outcome->connected_now) {
      setState("connected");
      if (auto connected = sctp->Connect(); !connected) {
        std::fprintf(stderr, "velmora-native-viewer: %s\n", connected.error().Message().c_str());
        return;
      }
      auto opened_channel = sctp->Open(label, client ? StreamIds::even : StreamIds::odd);
      if (!opened_channel) {
        std::fprintf(stderr, "velmora-native-viewer: %s\n",
                     opened_channel.error().Message().c_str());
        return;
      }
      {
        const std::lock_guard lock(mu);
        channel = *opened_channel;
      }
      (*opened_channel)
          ->Handle({.opened = [this] { opened(); },
                    .message =
                        [](std::vector<std::uint8_t> message) {
                          EmitMessage(message, MonotonicMicros());
                        },
                    .closed = [] { Emit(Event("channel_closed")); }});
    }
    if (outcome->closed) setState("closed");
  }
};

void onCandidate(NiceAgent* agent, NiceCandidate* local, gpointer data) {
  auto* viewer = static_cast<Viewer*>(data);
  std::string text = takeText(nice_agent_generate_local_candidate_sdp(agent, local));
  if (text.starts_with("a=")) text.erase(0, 2);
  const std::lock_guard lock(viewer->mu);
  viewer->candidates.push_back(std::move(text));
}

void onGathered(NiceAgent*, guint, gpointer data) {
  auto* viewer = static_cast<Viewer*>(data);
  const std::lock_guard lock(viewer->mu);
  viewer->gathered = true;
  viewer->changed.notify_all();
}

void onComponentState(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* viewer = static_cast<Viewer*>(data);
  if (state == NICE_COMPONENT_STATE_FAILED) viewer->setState("failed");
  if (state != NICE_COMPONENT_STATE_CONNECTED && state != NICE_COMPONENT_STATE_READY) return;
  if (viewer->dtls && viewer->client && !viewer->started.exchange(true)) {
    if (auto done = viewer->dtls->Start(); !done) {
      std::fprintf(stderr, "velmora-native-viewer: %s\n", done.error().Message().c_str());
    }
  }
}

// UDP buffers as wide as the connector's, so bulk transfers lose no datagram here either.
void onSelected(NiceAgent* agent, guint stream, guint, gchar*, gchar*, gpointer) {
  GSocket* socket = nice_agent_get_selected_socket(agent, stream, 1);
  if (socket == nullptr) return;
  constexpr int kSize = 4 << 20;
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    (void)::setsockopt(g_socket_get_fd(socket), SOL_SOCKET, option, &kSize, sizeof kSize);
  }
  g_object_unref(socket);
}

void onReceived(NiceAgent*, guint, guint, guint size, gchar* bytes, gpointer data) {
  static_cast<Viewer*>(data)->received(
      {reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size)});
}

gboolean onHandshakeTimer(gpointer data) {
  auto* viewer = static_cast<Viewer*>(data);
  if (!viewer->dtls || viewer->dtls->Connected()) return G_SOURCE_REMOVE;
  const auto due = viewer->dtls->Timeout();
  if (due && due->count() <= 0) (void)viewer->dtls->OnTimeout();
  return G_SOURCE_CONTINUE;
}

std::string makeOffer(Viewer& viewer, std::string& sdp) {
  if (!nice_agent_gather_candidates(viewer.agent, viewer.stream)) return "gathering failed";
  {
    std::unique_lock lock(viewer.mu);
    if (!viewer.changed.wait_for(lock, std::chrono::seconds(10), [&] { return viewer.gathered; })) {
      return "gathering did not complete";
    }
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(viewer.agent, viewer.stream, &ufrag, &pwd);
  sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=ice-ufrag:" +
      takeText(ufrag) + "\r\na=ice-pwd:" + takeText(pwd) +
      "\r\na=ice-options:trickle\r\na=fingerprint:" + viewer.certificate->Fingerprint() +
      "\r\na=setup:actpass\r\na=sctp-port:5000\r\na=max-message-size:" +
      std::to_string(SctpAssociation::kMaxMessage) + "\r\n";
  const std::lock_guard lock(viewer.mu);
  for (const std::string& candidate : viewer.candidates) {
    Value e = Event("candidate");
    e.Set("candidate", Value::FromString(candidate));
    Emit(e);
  }
  return {};
}

std::string takeAnswer(Viewer& viewer, const std::string& text) {
  auto filtered = FilterOffer(text);
  if (!filtered) return filtered.error().Message();
  const auto answered = ReadOffer(*filtered->sdp);
  if (!answered) return answered.error().Message();
  auto fingerprint = ParseFingerprint(answered->fingerprint);
  if (!fingerprint) return fingerprint.error().Message();
  // The connector active: this side serves the handshake.
  viewer.client = answered->setup == DtlsSetup::passive;
  auto dtls = DtlsTransport::Make(
      *viewer.certificate, viewer.client ? DtlsRole::client : DtlsRole::server,
      std::move(*fingerprint),
      {.transmit =
           OneByOne([raw = &viewer](std::span<const std::uint8_t> d) { raw->transmit(d); })});
  if (!dtls) return dtls.error().Message();
  viewer.dtls = std::move(*dtls);
  auto sctp = SctpAssociation::Make(
      5000, answered->sctp_port,
      {.transmit = [raw = &viewer](Datagrams packets) { (void)raw->dtls->Send(packets); },
       .channel = {},
       .gone = [raw = &viewer](const std::string&) { raw->setState("closed"); }},
      // A window as wide as the connector's send buffer: this side is the bulk receiver.
      {.send = 2 << 20, .receive = 16 << 20});
  if (!sctp) return sctp.error().Message();
  viewer.sctp = std::move(*sctp);
  viewer.to_sctp = [raw = &viewer](std::span<const std::uint8_t> p) { raw->sctp->Input(p); };
  nice_agent_attach_recv(viewer.agent, viewer.stream, 1, viewer.context, onReceived, &viewer);
  GSource* timer = g_timeout_source_new(20);
  g_source_set_callback(timer, onHandshakeTimer, &viewer, nullptr);
  g_source_attach(timer, viewer.context);
  g_source_unref(timer);
  if (!nice_agent_set_remote_credentials(viewer.agent, viewer.stream, answered->ice_ufrag.c_str(),
                                         answered->ice_pwd.c_str())) {
    return "the ICE agent refused the answer's credentials";
  }
  viewer.setState("connecting");
  return {};
}

std::string addCandidate(Viewer& viewer, std::string text) {
  if (!text.starts_with("a=")) text = "a=" + text;
  NiceCandidate* remote =
      nice_agent_parse_remote_candidate_sdp(viewer.agent, viewer.stream, text.c_str());
  if (remote == nullptr) return "unreadable candidate";
  GSList* list = g_slist_append(nullptr, remote);
  const int added = nice_agent_set_remote_candidates(viewer.agent, viewer.stream, 1, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return added < 1 ? "candidate refused" : "";
}

}  // namespace

int main(int argc, char** argv) {
  Viewer viewer;
  viewer.label = "screen/1";
  std::vector<std::string> gather;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--label" && i + 1 < argc) {
      viewer.label = argv[++i];
    } else if (arg == "--gather" && i + 1 < argc) {
      gather.emplace_back(argv[++i]);
    } else {
      std::fprintf(stderr, "velmora-native-viewer: unsupported argument %s\n", argv[i]);
      return 2;
    }
  }
  auto certificate = DtlsCertificate::Make();
  if (!certificate) {
    std::fprintf(stderr, "velmora-native-viewer: %s\n", certificate.error().Message().c_str());
    return 1;
  }
  viewer.certificate.emplace(std::move(*certificate));
  viewer.agent = nice_agent_new_full(viewer.context, NICE_COMPATIBILITY_RFC5245,
                                     NICE_AGENT_OPTION_ICE_TRICKLE);
  g_object_set(viewer.agent, "controlling-mode", TRUE, "ice-tcp", FALSE, "upnp", FALSE, nullptr);
  for (const std::string& address : gather) {
    NiceAddress nice{};
    nice_address_init(&nice);
    if (nice_address_set_from_string(&nice, address.c_str())) {
      nice_agent_add_local_address(viewer.agent, &nice);
    }
  }
  viewer.stream = nice_agent_add_stream(viewer.agent, 1);
  g_signal_connect(viewer.agent, "new-candidate-full", G_CALLBACK(onCandidate), &viewer);
  g_signal_connect(viewer.agent, "candidate-gathering-done", G_CALLBACK(onGathered), &viewer);
  g_signal_connect(viewer.agent, "new-selected-pair", G_CALLBACK(onSelected), nullptr);
  g_signal_connect(viewer.agent, "component-state-changed", G_CALLBACK(onComponentState), &viewer);
  viewer.loop_thread = std::thread([&viewer] {
    g_main_context_push_thread_default(viewer.context);
    g_main_loop_run(viewer.loop);
    g_main_context_pop_thread_default(viewer.context);
  });

  ServeCommands([&](std::string_view op, const Field& field, Value& reply) {
    std::string why;
    if (op == "offer") {
      std::string sdp;
      why = makeOffer(viewer, sdp);
      reply.Set("sdp", Value::FromString(sdp));
    } else if (op == "answer") {
      why = takeAnswer(viewer, field("sdp"));
    } else if (op == "candidate") {
      why = addCandidate(viewer, field("candidate"));
    } else if (op == "send") {
      auto data = velmora::base::DecodeBase64URL(field("data"));
      if (!data) {
        why = data.error().Message();
      } else if (const auto channel = viewer.openChannel(); !channel) {
        why = "no channel";
      } else if (auto sent = channel->Send(*data); !sent) {
        why = sent.error().Message();
      }
    } else if (op == "close_channel") {
      if (const auto channel = viewer.openChannel()) channel->Close();
    } else if (op == "close") {
      viewer.onLoop([&viewer] {
        viewer.sctp.reset();
        if (viewer.dtls) viewer.dtls->Close();
      });
    } else {
      why = "unknown op " + std::string(op);
    }
    return why;
  });
  // The association first: nothing transmits once the agent goes.
  viewer.onLoop([&viewer] {
    viewer.sctp.reset();
    g_main_loop_quit(viewer.loop);
  });
  viewer.loop_thread.join();
  g_object_unref(viewer.agent);
  g_main_loop_unref(viewer.loop);
  g_main_context_unref(viewer.context);
  return 0;
}
