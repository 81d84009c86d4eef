#include "internal/media/direct/webrtc_stack.h"

#include <arpa/inet.h>
#include <glib.h>
#include <netinet/in.h>
#include <nice/agent.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/media/direct/datagram_sender.h"
#include "internal/media/direct/dtls.h"
#include "internal/media/direct/sctp.h"
#include "internal/media/direct/sdp_answer.h"
#include "internal/media/direct/sdp_filter.h"

namespace velmora::media::direct {

namespace {

constexpr guint kComponent = 1;
constexpr std::uint16_t kSctpPort = 5000;
// What this side takes from the viewer: its input events are small.
constexpr std::uint64_t kLargestIncoming = 262144;
// How often the handshake's retransmission timer is looked at until the handshake completes.
constexpr guint kHandshakeLook = 20;
// The selected pair's UDP buffers: a few thousand datagrams.
constexpr int kSocketBuffer = 4 << 20;

std::string takeText(gchar* text) {
  std::string out = text != nullptr ? text : "";
  g_free(text);
  return out;
}

std::uint64_t sessionId() {
  std::uint64_t id = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&id), sizeof id) != 1) id = g_random_int();
  return id >> 2;  // SDP's session id is a positive 63-bit number
}

}  // namespace

struct StackChannel::Native {
  std::shared_ptr<SctpChannel> channel;
  std::uint64_t largest_outgoing = 0;  // the viewer's largest message; 0: no limit
};

StackChannel::StackChannel(std::unique_ptr<Native> native) : native_(std::move(native)) {}
StackChannel::~StackChannel() = default;

std::string StackChannel::Label() const { return native_->channel->Label(); }
bool StackChannel::IsOpen() const { return native_->channel->IsOpen(); }
void StackChannel::Handle(Handlers handlers) { native_->channel->Handle(std::move(handlers)); }
void StackChannel::Release() { native_->channel->Release(); }

base::Result<void> StackChannel::Send(std::span<const std::uint8_t> message) {
  if (native_->largest_outgoing != 0 && message.size() > native_->largest_outgoing) {
    return base::Fail("sending on the data channel: a message of {} bytes is larger than the {} "
                      "the viewer takes",
                      message.size(), native_->largest_outgoing);
  }
  auto sent = native_->channel->Send(message);
  if (!sent) return base::Fail("sending on the data channel: {}", sent.error().Message());
  return {};
}

std::uint64_t StackChannel::BufferedAmount() const { return native_->channel->BufferedAmount(); }
void StackChannel::Close() { native_->channel->Close(); }

// Threads: the ICE agent's main loop runs on `loop_thread`, which receives every datagram, runs
// the handshake timer and, at the end, tears the transports down. Answer and AddCandidate come
// from the owner's thread; the SCTP association calls transmit from its own threads. `dtls` and
// `sctp` are made by Answer before the agent can receive anything and destroyed on the loop
// thread (the association first: nothing transmits after it); the agent outlives both.
struct WebrtcStack::Native {
  std::shared_ptr<const Events> events;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  std::thread loop_thread;
  NiceAgent* agent = nullptr;
  guint stream = 0;
  std::vector<gulong> agent_handlers;

  std::optional<DtlsCertificate> certificate;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpAssociation> sctp;
  std::uint64_t largest_outgoing = 65536;
  GSource* handshake_timer = nullptr;  // the loop thread's

  std::atomic<bool> answered{false};
  std::atomic<bool> dtls_started{false};
  std::atomic<bool> pair_refused{false};
  std::atomic<bool> failed{false};
  std::atomic<bool> stopped{false};
  // The association's input, made once: a datagram must not cost a new function.
  std::function<void(std::span<const std::uint8_t>)> to_sctp;

  ~Native() {
    stop();
    if (agent != nullptr) {
      for (const gulong id : agent_handlers) g_signal_handler_disconnect(agent, id);
      g_object_unref(agent);
    }
    // Sources the agent left behind go with the context.
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void gone(std::string why) const {
    if (events->gone) events->gone(std::move(why));
  }

  void fail(std::string why) {
    failed.store(true);
    if (events->state) events->state();
    gone(std::move(why));
  }

  // The selected pair's socket, from its selection on: the DTLS layer's datagrams then go
  // straight to it, together (the agent sends one at a time, under its lock).
  mutable std::mutex sender_mu;
  std::shared_ptr<DatagramSender> sender;  // under sender_mu

  // Any thread: datagrams of the DTLS layer for the selected pair.
  void transmit(Datagrams datagrams) const {
    if (pair_refused.load()) return;
    std::shared_ptr<DatagramSender> direct;
    {
      const std::lock_guard lock(sender_mu);
      direct = sender;
    }
    // Lost like any datagram the network drops; SCTP and the handshake send again.
    if (direct) {
      (void)direct->Send(datagrams);
      return;
    }
    for (const std::span<const std::uint8_t> datagram : datagrams) {
      nice_agent_send(agent, stream, kComponent, static_cast<guint>(datagram.size()),
                      reinterpret_cast<const gchar*>(datagram.data()));
    }
  }

  // The DTLS client speaks first, once ICE has a pair.
  void startHandshake() {
    if (!answered.load() || pair_refused.load() || dtls_started.exchange(true)) return;
    if (auto started = dtls->Start(); !started) {
      fail("the WebRTC stack failed: " + started.error().Message());
    }
  }

  // The loop thread.
  void received(std::span<const std::uint8_t> datagram) {
    if (stopped.load() || !dtls || failed.load()) return;
    auto outcome = dtls->Receive(datagram, to_sctp);
    if (!outcome) {
      fail("the WebRTC stack failed: " + outcome.error().Message());
      return;
    }
    if (outcome->connected_now) {
      if (auto connected = sctp->Connect(); !connected) {
        fail("the WebRTC stack failed: " + connected.error().Message());
      }
    }
    if (outcome->closed) gone("the viewer closed the connection");
  }

  // The loop thread: resends lost handshake datagrams until the handshake is done.
  bool lookAtHandshake() {
    bool more = !stopped.load() && !failed.load() && !dtls->Connected();
    if (more) {
      const auto due = dtls->Timeout();
      if (due && due->count() <= 0) {
        if (auto resent = dtls->OnTimeout(); !resent) {
          fail("the WebRTC stack failed: " + resent.error().Message());
          more = false;
        }
      }
    }
    if (!more) {
      // The context keeps the source alive while it dispatches it.
      g_source_unref(handshake_timer);
      handshake_timer = nullptr;
    }
    return more;
  }

  // The loop thread: the association goes first, so nothing transmits once the agent stops.
  void teardown() {
    if (handshake_timer != nullptr) {
      g_source_destroy(handshake_timer);
      g_source_unref(handshake_timer);
      handshake_timer = nullptr;
    }
    sctp.reset();
    if (dtls) dtls->Close();
    g_main_loop_quit(loop);
  }

  void stop() {
    if (stopped.exchange(true) || !loop_thread.joinable()) return;
    g_main_context_invoke(
        context,
        [](gpointer self) {
          static_cast<Native*>(self)->teardown();
          return G_SOURCE_REMOVE;
        },
        this);
    loop_thread.join();
  }
};

namespace {

using Native = WebrtcStack::Native;

void onCandidate(NiceAgent* agent, NiceCandidate* local, gpointer data) {
  const auto* native = static_cast<const Native*>(data);
  std::string text = takeText(nice_agent_generate_local_candidate_sdp(agent, local));
  if (text.starts_with("a=")) text.erase(0, 2);
  const base::Result<Candidate> candidate = ParseCandidate(text);
  if (!candidate || Admit(*candidate) != Admission::usable) return;
  if (native->events->candidate) native->events->candidate(candidate->Text());
}

void onComponentState(NiceAgent*, guint, guint, guint state, gpointer data) {
  auto* native = static_cast<Native*>(data);
  if (state == NICE_COMPONENT_STATE_FAILED) native->failed.store(true);
  if (native->events->state) native->events->state();
  if (state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) {
    native->startHandshake();
  }
}

// The system's default UDP buffers hold about a hundred datagrams: a burst of pictures overflows
// them whenever the reading thread is descheduled a moment, and every datagram lost halves SCTP's
// window (direct_bench lost a few hundred per second in bulk). The system caps the size asked.
// The selected pair's socket, with its buffers widened, becomes the DTLS layer's way out.
void takeSocket(Native& native, const sockaddr_in& remote) {
  GSocket* socket = nice_agent_get_selected_socket(native.agent, native.stream, kComponent);
  if (socket == nullptr) return;
  const int fd = g_socket_get_fd(socket);
  for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
    (void)::setsockopt(fd, SOL_SOCKET, option, &kSocketBuffer, sizeof kSocketBuffer);
  }
  IPv4 address{};
  std::memcpy(address.data(), &remote.sin_addr, address.size());
  // Without it, the agent keeps sending, one datagram at a time.
  auto sender = DatagramSender::Make(fd, address, ntohs(remote.sin_port));
  g_object_unref(socket);
  const std::lock_guard lock(native.sender_mu);
  native.sender = sender ? std::shared_ptr<DatagramSender>(std::move(*sender)) : nullptr;
}

// Comes before the pair carries anything: a pair over an address that is not private IPv4 gets
// no datagram of ours.
void onSelectedPair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate* remote,
                    gpointer data) {
  auto* native = static_cast<Native*>(data);
  std::array<std::uint8_t, 4> address{};
  const bool ipv4 = remote != nullptr && nice_address_ip_version(&remote->addr) == 4;
  sockaddr_in inet{};
  if (ipv4) {
    nice_address_copy_to_sockaddr(&remote->addr, reinterpret_cast<sockaddr*>(&inet));
    std::memcpy(address.data(), &inet.sin_addr, address.size());
  }
  if (ipv4 && privateIPv4(address)) {
    takeSocket(*native, inet);
    return;
  }
  {
    const std::lock_guard lock(native->sender_mu);
    native->sender.reset();
  }
  native->pair_refused.store(true);
  native->failed.store(true);
  std::array<gchar, NICE_ADDRESS_STRING_LEN> text{};
  if (remote != nullptr) nice_address_to_string(&remote->addr, text.data());
  native->gone(std::string("the selected pair's remote address ") + text.data() +
               " is not private IPv4");
}

void onReceived(NiceAgent*, guint, guint, guint size, gchar* bytes, gpointer data) {
  static_cast<Native*>(data)->received(
      {reinterpret_cast<const std::uint8_t*>(bytes), static_cast<std::size_t>(size)});
}

}  // namespace

base::Result<std::unique_ptr<WebrtcStack>> WebrtcStack::Make(
    const std::vector<IPv4>& local_addresses, Events events) {
  if (local_addresses.empty()) return base::Fail("no private IPv4 address to use");
  auto certificate = DtlsCertificate::Make();
  if (!certificate) return base::Fail("starting the WebRTC stack: {}", certificate.error().Message());

  auto native = std::make_unique<Native>();
  native->events = std::make_shared<const Events>(std::move(events));
  native->certificate.emplace(std::move(*certificate));
  // Trickle: the viewer's candidates come after its offer, and the checks wait for them.
  native->agent = nice_agent_new_full(native->context, NICE_COMPATIBILITY_RFC5245,
                                      NICE_AGENT_OPTION_ICE_TRICKLE);
  if (native->agent == nullptr) return base::Fail("starting the WebRTC stack: no ICE agent");
  // The viewer offers, so it controls; keep-alives that are checks, so a vanished viewer ends in
  // "failed"; UDP alone and no port mapping.
  g_object_set(native->agent, "controlling-mode", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE,
               "upnp", FALSE, "keepalive-conncheck", TRUE, nullptr);
  for (const IPv4& address : local_addresses) {
    NiceAddress nice{};
    nice_address_init(&nice);
    if (!nice_address_set_from_string(&nice, FormatIPv4(address).c_str()) ||
        !nice_agent_add_local_address(native->agent, &nice)) {
      return base::Fail("the WebRTC stack refused the address {}", FormatIPv4(address));
    }
  }
  native->stream = nice_agent_add_stream(native->agent, 1);
  if (native->stream == 0) return base::Fail("starting the WebRTC stack: no ICE stream");
  Native* const self = native.get();
  native->agent_handlers = {
      g_signal_connect(native->agent, "new-candidate-full", G_CALLBACK(onCandidate), self),
      g_signal_connect(native->agent, "component-state-changed", G_CALLBACK(onComponentState),
                       self),
      g_signal_connect(native->agent, "new-selected-pair-full", G_CALLBACK(onSelectedPair), self),
  };
  native->loop_thread = std::thread([self] {
    // Named for per-thread profiles: "ICE" is the datagrams' receiving thread.
    ::pthread_setname_np(::pthread_self(), "webrtc ICE");
    g_main_context_push_thread_default(self->context);
    g_main_loop_run(self->loop);
    g_main_context_pop_thread_default(self->context);
  });
  return std::unique_ptr<WebrtcStack>(new WebrtcStack(std::move(native)));
}

WebrtcStack::WebrtcStack(std::unique_ptr<Native> native) : native_(std::move(native)) {}

WebrtcStack::~WebrtcStack() = default;

base::Result<WebrtcStack::Answered> WebrtcStack::Answer(std::string_view offer) {
  Native& native = *native_;
  if (native.stopped.load()) return base::Fail("the WebRTC stack has stopped");
  if (native.answered.load()) return base::Fail("the WebRTC stack has answered an offer already");
  base::Result<FilteredOffer> filtered = FilterOffer(offer);
  if (!filtered) return base::Fail(filtered.error());
  const base::Result<OfferedTransport> offered = ReadOffer(*filtered->sdp);
  if (!offered) return base::Fail("setting the offer: {}", offered.error().Message());
  auto fingerprint = ParseFingerprint(offered->fingerprint);
  if (!fingerprint) return base::Fail("setting the offer: {}", fingerprint.error().Message());

  const bool client = AnswerAsDtlsClient(offered->setup);
  auto dtls = DtlsTransport::Make(
      *native.certificate, client ? DtlsRole::client : DtlsRole::server, std::move(*fingerprint),
      {.transmit = [self = &native](Datagrams d) { self->transmit(d); }});
  if (!dtls) return base::Fail("starting the WebRTC stack: {}", dtls.error().Message());
  native.dtls = std::move(*dtls);
  native.largest_outgoing = offered->max_message_size;
  auto sctp = SctpAssociation::Make(
      kSctpPort, offered->sctp_port,
      {.transmit =
           [self = &native](Datagrams packets) {
             // Before the handshake or after the close the packets have nowhere to go; SCTP
             // sends them again.
             (void)self->dtls->Send(packets);
           },
       .channel =
           [self = &native](std::shared_ptr<SctpChannel> channel) {
             auto native_channel = std::make_unique<StackChannel::Native>();
             native_channel->channel = std::move(channel);
             native_channel->largest_outgoing = self->largest_outgoing;
             if (self->events->channel) {
               self->events->channel(std::make_shared<StackChannel>(std::move(native_channel)));
             }
           },
       .gone = [self = &native](std::string why) { self->gone(std::move(why)); }});
  if (!sctp) return base::Fail("starting the WebRTC stack: {}", sctp.error().Message());
  native.sctp = std::move(*sctp);
  native.to_sctp = [self = &native](std::span<const std::uint8_t> packet) {
    self->sctp->Input(packet);
  };

  if (!nice_agent_set_remote_credentials(native.agent, native.stream, offered->ice_ufrag.c_str(),
                                         offered->ice_pwd.c_str())) {
    return base::Fail("setting the offer: the ICE agent refused its credentials");
  }
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  if (!nice_agent_get_local_credentials(native.agent, native.stream, &ufrag, &pwd)) {
    return base::Fail("creating the answer: no ICE credentials");
  }
  const LocalTransport local{.ice_ufrag = takeText(ufrag),
                             .ice_pwd = takeText(pwd),
                             .fingerprint = native.certificate->Fingerprint(),
                             .dtls_client = client,
                             .sctp_port = kSctpPort,
                             .max_message_size = kLargestIncoming,
                             .session_id = sessionId()};
  std::string answer = WriteAnswer(*filtered->sdp, *offered, local);

  if (!nice_agent_attach_recv(native.agent, native.stream, kComponent, native.context,
                              onReceived, &native)) {
    return base::Fail("starting the WebRTC stack: the ICE agent cannot receive");
  }
  native.answered.store(true);
  native.handshake_timer = g_timeout_source_new(kHandshakeLook);
  g_source_set_callback(
      native.handshake_timer,
      [](gpointer self) -> gboolean { return static_cast<Native*>(self)->lookAtHandshake(); },
      &native, nullptr);
  // The timer's reference stays ours until the loop thread lets it go.
  g_source_attach(native.handshake_timer, native.context);

  if (!nice_agent_gather_candidates(native.agent, native.stream)) {
    return base::Fail("creating the answer: the ICE agent cannot gather candidates");
  }
  // The offer's own candidates, as the filter wrote them.
  const GstSDPMedia* media =
      gst_sdp_message_get_media(filtered->sdp.get(), static_cast<guint>(offered->media_index));
  for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i) {
    const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(media, i);
    if (attribute->key == nullptr || std::string_view(attribute->key) != "candidate") continue;
    auto candidate = ParseCandidate(std::string("candidate:") + attribute->value);
    if (candidate) (void)AddCandidate(*candidate, offered->media_index);
  }
  return Answered{.sdp = std::move(answer),
                  .to_resolve = std::move(filtered->to_resolve),
                  .refused = std::move(filtered->refused)};
}

base::Result<void> WebrtcStack::AddCandidate(const Candidate& candidate, std::size_t) {
  if (Admit(candidate) != Admission::usable) return base::Fail(Refusal(candidate));
  Native& native = *native_;
  if (!native.answered.load()) return base::Fail("a candidate before the offer");
  const std::string line = "a=" + candidate.Text();
  NiceCandidate* remote =
      nice_agent_parse_remote_candidate_sdp(native.agent, native.stream, line.c_str());
  if (remote == nullptr) return base::Fail("the ICE agent cannot read the candidate {}", candidate.Text());
  remote->component_id = kComponent;
  GSList* list = g_slist_append(nullptr, remote);
  const int added = nice_agent_set_remote_candidates(native.agent, native.stream, kComponent, list);
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  if (added < 1) return base::Fail("the ICE agent refused the candidate {}", candidate.Text());
  return {};
}

bool WebrtcStack::ConnectionFailed() const {
  return native_->failed.load() || native_->stopped.load();
}

void WebrtcStack::Stop() { native_->stop(); }

}  // namespace velmora::media::direct
