#include "internal/media/direct/sctp.h"

#include <arpa/inet.h>
#include <pthread.h>
#include <usrsctp.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <unordered_map>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "internal/media/direct/carrier.h"
#include "internal/media/direct/dcep.h"

namespace velmora::media::direct {

namespace {

constexpr std::uint32_t kPpidString = 51;
constexpr std::uint32_t kPpidBinary = 53;
constexpr std::uint32_t kPpidStringEmpty = 56;
constexpr std::uint32_t kPpidBinaryEmpty = 57;
constexpr std::uint8_t kAbortChunk = 0x06;

constexpr std::uint16_t kStreams = 1024;
// Most messages come whole in one read of this size.
constexpr std::size_t kReadPiece = 256 << 10;
// usrsctp's timers: its shortest are the delayed acknowledgement (200 ms) and the retransmission
// timeout (at least 1 s), so a tick of 50 ms keeps them within a quarter. A tick costs a wake-up
// of tens of microseconds whatever is due, and at 10 ms the ticker was a twentieth of the
// connector's CPU at 60 pictures/s.
constexpr auto kTick = std::chrono::milliseconds(50);
// The most packet bytes a call into usrsctp holds back before they go: a picture's message.
constexpr std::size_t kHeldAtMost = 64 << 10;

// usrsctp's option for the bytes its send buffer holds, queued or sent and not yet acknowledged.
// usrsctp.h leaves it out; the library has it.
constexpr int kGetSndbufUse = 0x00001101;
struct SndbufUse {
  sctp_assoc_t assoc_id;
  std::uint32_t total_sndbuf;
  std::uint32_t total_recv_buf;
};

const base::Error ErrAssociationEnded("the SCTP association has ended");

std::string errnoText(int error) { return std::strerror(error); }

void* addressOf(std::uint64_t id) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

enum class ChannelState { connecting, open, closing, closed };

// CRC32c, reflected, as SCTP uses it.
constexpr std::uint32_t kCrcPolynomial = 0x82F63B78;
constexpr auto kCrcTable = [] {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) != 0 ? kCrcPolynomial : 0);
    table[i] = crc;
  }
  return table;
}();

std::uint32_t crcSoftware(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t byte : bytes) crc = kCrcTable[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crcHardware(std::uint32_t crc,
                                                            std::span<const std::uint8_t> bytes) {
  const std::uint8_t* at = bytes.data();
  std::size_t left = bytes.size();
  std::uint64_t wide = crc;
  for (; left >= 8; left -= 8, at += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, sizeof word);
    wide = _mm_crc32_u64(wide, word);
  }
  auto narrow = static_cast<std::uint32_t>(wide);
  for (; left > 0; --left, ++at) narrow = _mm_crc32_u8(narrow, *at);
  return narrow;
}
const bool kCrcInHardware = __builtin_cpu_supports("sse4.2");
#endif

std::uint32_t crcUpdate(std::uint32_t crc, std::span<const std::uint8_t> bytes) {
#if defined(__x86_64__)
  if (kCrcInHardware) return crcHardware(crc, bytes);
#endif
  return crcSoftware(crc, bytes);
}

constexpr std::size_t kChecksumAt = 8;

void putChecksum(std::span<std::uint8_t> packet) {
  const std::uint32_t sum = SctpChecksum(packet);
  for (std::size_t i = 0; i < 4; ++i)
    packet[kChecksumAt + i] = static_cast<std::uint8_t>(sum >> (8 * i));
}

bool checksumHolds(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12) return false;
  std::uint32_t stored = 0;
  for (std::size_t i = 0; i < 4; ++i) stored |= std::uint32_t{packet[kChecksumAt + i]} << (8 * i);
  return stored == SctpChecksum(packet);
}

}  // namespace

std::uint32_t SctpChecksum(std::span<const std::uint8_t> packet) {
  if (packet.size() < 12) return 0;
  static constexpr std::uint8_t kZero[4] = {};
  std::uint32_t crc = 0xFFFFFFFF;
  crc = crcUpdate(crc, packet.first(kChecksumAt));
  crc = crcUpdate(crc, kZero);
  crc = crcUpdate(crc, packet.subspan(kChecksumAt + 4));
  return ~crc;
}

using Handlers = SctpChannel::Handlers;

// One channel's state, shared by the association's table and the channel's handle.
struct ChannelCore {
  ChannelCore(std::uint16_t id, std::string name, bool in_order, Reliability kind,
              std::uint32_t parameter, ChannelState initial)
      : stream(id),
        label(std::move(name)),
        ordered(in_order),
        reliability(kind),
        reliability_parameter(parameter),
        state(initial) {}

  const std::uint16_t stream;
  const std::string label;
  const bool ordered;
  const Reliability reliability;
  const std::uint32_t reliability_parameter;

  std::atomic<ChannelState> state;
  std::atomic<std::uint64_t> queued{0};  // bytes in the association's queue for this channel

  std::shared_ptr<const Handlers> Current() const {
    const std::lock_guard lock(handlers_mu);
    return handlers;
  }
  mutable std::mutex handlers_mu;
  std::shared_ptr<const Handlers> handlers;

  // The reader's own.
  bool closed_reported = false;
  bool incoming_reset = false;
  bool outgoing_reset = false;
};

struct SctpChannel::Native {
  std::shared_ptr<SctpAssociation::Engine> engine;
  std::shared_ptr<ChannelCore> core;
};

// The association's state: shared with its channels, which may outlive it.
struct SctpAssociation::Engine : std::enable_shared_from_this<SctpAssociation::Engine> {
  Engine(Hooks given, std::uint16_t local, std::uint16_t remote)
      : hooks(std::move(given)), local_port(local), remote_port(remote) {}

  // usrsctp's callbacks reach the engine by id, and only while attached: usrsctp may still
  // hold the id after the association is gone.
  std::uint64_t id = 0;
  std::shared_mutex callbacks_mu;
  bool attached = true;  // under callbacks_mu
  Hooks hooks;           // transmit under callbacks_mu; the others the reader's
  const std::uint16_t local_port;
  const std::uint16_t remote_port;

  // The socket, closed (exclusively) at the association's end.
  std::shared_mutex sock_mu;
  struct socket* sock = nullptr;

  // Held through a connect, so a packet that comes meanwhile waits for it.
  std::mutex connect_mu;
  std::atomic<bool> connect_tried{false};  // set once the connect has run
  std::atomic<bool> up{false};             // the association is established (set by the reader)

  // Wake-ups of the two threads.
  std::mutex wake_mu;
  std::condition_variable reader_cv;
  std::condition_variable writer_cv;
  bool readable = false;
  bool writable = false;
  bool stopping = false;
  std::atomic<bool> backlog{false};  // pending is not empty

  // The send side: messages go out in the order they were given, whatever their channel, and
  // a message usrsctp took in part is finished before any other (explicit EOR allows no other).
  struct Pending {
    std::shared_ptr<ChannelCore> channel;
    std::uint32_t ppid = 0;
    bool control = false;  // an establishment message: ordered and reliable on any channel
    bool reset = false;    // the channel's outgoing reset, after its messages
    std::vector<std::uint8_t> bytes;
    std::size_t sent = 0;
  };
  std::mutex send_mu;
  std::deque<Pending> pending;        // under send_mu
  std::vector<std::uint16_t> resets;  // streams whose outgoing reset waits, under send_mu
  bool ended = false;                 // under send_mu

  std::mutex channels_mu;
  std::map<std::uint16_t, std::shared_ptr<ChannelCore>> channels;  // by stream, under channels_mu

  bool gone_reported = false;  // the reader's

  // The packets usrsctp made, kept until the call into usrsctp that made them returns, so that
  // they reach the wire together: bytes and where each packet ends.
  std::mutex made_mu;
  DatagramBuffer made;                     // under made_mu
  std::atomic<int> calls_holding_back{0};  // see HoldBack
  // One transmit at a time, in the order the packets were made; the batch being handed down.
  std::mutex transmit_mu;
  DatagramBuffer batch;  // under transmit_mu

  // usrsctp's output: one packet, under usrsctp's locks.
  void Made(std::span<const std::uint8_t> packet) {
    std::size_t held = 0;
    {
      const std::lock_guard lock(made_mu);
      made.Append(packet);
      held = made.Size();
    }
    // A call that holds packets back transmits this one too when it ends; which comes first of
    // its end and this look, the packet is not left behind. A window opened wide in bulk would
    // otherwise hold megabytes back.
    if (calls_holding_back.load() == 0 || held >= kHeldAtMost) Transmit();
  }

  // Hands every packet made so far to transmit.
  void Transmit() {
    const std::lock_guard order(transmit_mu);
    for (;;) {
      {
        const std::lock_guard lock(made_mu);
        if (made.Empty()) return;
        made.Swap(batch);
      }
      {
        const std::shared_lock lock(callbacks_mu);
        if (attached && hooks.transmit) hooks.transmit(batch.View());
      }
      batch.Clear();
    }
  }

  // Held over a call into usrsctp that may make many packets (a message, a SACK that opens the
  // window): they are transmitted together when the last such call ends. Taken before any lock,
  // so the transmit runs after they are released.
  class HoldBack {
   public:
    explicit HoldBack(Engine& engine) : engine_(engine) { engine_.calls_holding_back.fetch_add(1); }
    ~HoldBack() {
      if (engine_.calls_holding_back.fetch_sub(1) == 1) engine_.Transmit();
    }
    HoldBack(const HoldBack&) = delete;
    HoldBack& operator=(const HoldBack&) = delete;

   private:
    Engine& engine_;
  };

  // Only notes what changed: usrsctp holds its locks here.
  void Upcall(int events) {
    const bool read = (events & SCTP_EVENT_READ) != 0;
    const bool write = (events & SCTP_EVENT_WRITE) != 0 && backlog.load();
    if (!read && !write) return;
    {
      const std::lock_guard lock(wake_mu);
      readable = readable || read;
      writable = writable || write;
    }
    if (read) reader_cv.notify_one();
    if (write) writer_cv.notify_one();
  }

  void WakeWriter() {
    {
      const std::lock_guard lock(wake_mu);
      writable = true;
    }
    writer_cv.notify_one();
  }

  base::Result<void> Connect();
  base::Result<void> Enqueue(const std::shared_ptr<ChannelCore>& channel, std::uint32_t ppid,
                             std::span<const std::uint8_t> bytes, bool control);
  ssize_t Push(const ChannelCore& channel, std::uint32_t ppid, bool control,
               std::span<const std::uint8_t> bytes);
  void Flush();
  void TryResets();
  void CloseChannel(const std::shared_ptr<ChannelCore>& channel);
  std::uint64_t InFlight();
  void Shut();

  void Read();
  bool Drain(std::vector<std::uint8_t>& piece, std::vector<std::uint8_t>& message);
  void Dispatch(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> message);
  void Notified(std::span<const std::uint8_t> notification);
  void PeerReset(std::uint16_t stream);
  void OwnResetDone(std::uint16_t stream);
  void ReportClosed(ChannelCore& channel);
  void End(std::string why);
  void Write();
};

namespace {

using Engine = SctpAssociation::Engine;

int output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);
void upcall(struct socket* sock, void* address, int);

// usrsctp keeps one SCTP stack per process (its associations, timers and address table are
// global), so it is set up once, at the first association, and kept until the process ends.
// It runs without threads of its own: usrsctp_init would also open raw SCTP sockets on the host
// and read whatever arrives there. The ticker here drives its timers instead, while any
// association exists.
class Usrsctp {
 public:
  static Usrsctp& Get() {
    static Usrsctp stack;
    return stack;
  }

  std::uint64_t Attach(const std::shared_ptr<Engine>& engine) {
    std::uint64_t id = 0;
    {
      const std::unique_lock lock(links_mu_);
      id = ++last_id_;
      links_.emplace(id, engine);
    }
    usrsctp_register_address(addressOf(id));
    {
      const std::lock_guard lock(tick_mu_);
      ++live_;
    }
    tick_cv_.notify_all();
    return id;
  }

  void Detach(std::uint64_t id) {
    usrsctp_deregister_address(addressOf(id));
    {
      const std::unique_lock lock(links_mu_);
      links_.erase(id);
    }
    const std::lock_guard lock(tick_mu_);
    --live_;
  }

  // Every packet and upcall looks here, from several threads at once.
  std::shared_ptr<Engine> Find(void* address) {
    const std::shared_lock lock(links_mu_);
    const auto found = links_.find(reinterpret_cast<std::uintptr_t>(address));
    return found != links_.end() ? found->second : nullptr;
  }

 private:
  Usrsctp() {
    usrsctp_init_nothreads(0, &output, nullptr);
    // Packets are summed here, in hardware where the processor can (usrsctp's table-driven sum
    // was a tenth of the CPU of a full-rate transfer); usrsctp neither sums nor checks them.
    usrsctp_enable_crc32c_offload();
    // Explicit congestion notification needs IP's ECN bits, which DTLS over UDP does not carry.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // usrsctp refuses a send once this many chunks wait, whatever room its buffer has left (512
    // by default: 600 KB of full packets), yet still calls the socket writable; a full send
    // buffer must run out of bytes first.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(4 * SctpBuffers{}.send / 1024);
    ticker_ = std::jthread([this](std::stop_token stop) {
      ::pthread_setname_np(::pthread_self(), "sctp timers");
      Tick(stop);
    });
  }

  void Tick(const std::stop_token& stop) {
    std::unique_lock lock(tick_mu_);
    auto last = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      if (live_ == 0) {
        tick_cv_.wait(lock, stop, [&] { return live_ > 0; });
        last = std::chrono::steady_clock::now();
        continue;
      }
      tick_cv_.wait_for(lock, stop, kTick, [] { return false; });
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - last);
      if (elapsed.count() <= 0) continue;
      last += elapsed;
      lock.unlock();
      usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
      lock.lock();
    }
  }

  std::shared_mutex links_mu_;
  std::uint64_t last_id_ = 0;
  std::unordered_map<std::uintptr_t, std::shared_ptr<Engine>> links_;

  std::mutex tick_mu_;
  std::condition_variable_any tick_cv_;
  std::size_t live_ = 0;
  std::jthread ticker_;  // last: stops first
};

int output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  if (const auto engine = Usrsctp::Get().Find(address)) {
    const std::span packet(static_cast<std::uint8_t*>(buffer), length);
    if (packet.size() >= 12) putChecksum(packet);
    engine->Made(packet);
  }
  return 0;
}

void upcall(struct socket* sock, void* address, int) {
  const auto engine = Usrsctp::Get().Find(address);
  if (!engine) return;
  const std::shared_lock lock(engine->callbacks_mu);
  if (engine->attached) engine->Upcall(usrsctp_get_events(sock));
}

sockaddr_conn connAddress(std::uint64_t id, std::uint16_t port) {
  sockaddr_conn address{};
  address.sconn_family = AF_CONN;
  address.sconn_port = htons(port);
  address.sconn_addr = addressOf(id);
  return address;
}

template <typename T>
bool setOption(struct socket* sock, int level, int name, const T& value) {
  return usrsctp_setsockopt(sock, level, name, &value, sizeof value) == 0;
}

base::Error optionError(const char* what) {
  return base::Errorf("setting up the SCTP socket ({}): {}", what, errnoText(errno));
}

}  // namespace

// ---- the send side

base::Result<void> Engine::Connect() {
  const HoldBack hold(*this);
  const std::lock_guard lock(connect_mu);
  if (connect_tried.load()) return {};
  struct Mark {
    std::atomic<bool>& tried;
    ~Mark() { tried = true; }
  } const mark{connect_tried};
  const std::shared_lock sock_lock(sock_mu);
  if (sock == nullptr) return base::Fail(ErrAssociationEnded);
  sockaddr_conn remote = connAddress(id, remote_port);
  if (usrsctp_connect(sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    return base::Fail("connecting the SCTP association: {}", errnoText(errno));
  }
  // Path MTU discovery cannot work through DTLS: the packet size is fixed. usrsctp takes this
  // only once the association exists.
  sctp_paddrparams params{};
  std::memcpy(&params.spp_address, &remote, sizeof remote);
  params.spp_flags = SPP_PMTUD_DISABLE;
  // usrsctp leaves the common header out of its count on AF_CONN.
  params.spp_pathmtu = SctpAssociation::kMaxPacket - 12;
  if (!setOption(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params)) {
    return base::Fail(optionError("path MTU"));
  }
  return {};
}

ssize_t Engine::Push(const ChannelCore& channel, std::uint32_t ppid, bool control,
                     std::span<const std::uint8_t> bytes) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = channel.stream;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  // usrsctp ends the message only when it took all of this call's bytes.
  std::uint16_t flags = SCTP_EOR;
  if (!control && !channel.ordered) flags |= SCTP_UNORDERED;
  spa.sendv_sndinfo.snd_flags = flags;
  if (!control && channel.reliability != Reliability::reliable) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy =
        channel.reliability == Reliability::retransmits ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = channel.reliability_parameter;
  }
  return usrsctp_sendv(sock, bytes.data(), bytes.size(), nullptr, 0, &spa, sizeof spa,
                       SCTP_SENDV_SPA, 0);
}

base::Result<void> Engine::Enqueue(const std::shared_ptr<ChannelCore>& channel, std::uint32_t ppid,
                                   std::span<const std::uint8_t> bytes, bool control) {
  const HoldBack hold(*this);
  const std::shared_lock sock_lock(sock_mu);
  const std::lock_guard lock(send_mu);
  if (ended || sock == nullptr) return base::Fail(ErrAssociationEnded);
  std::size_t taken = 0;
  if (pending.empty() && up.load()) {
    const ssize_t sent = Push(*channel, ppid, control, bytes);
    if (sent < 0 && errno != EWOULDBLOCK && errno != EAGAIN) {
      return base::Fail("sending on the data channel: {}", errnoText(errno));
    }
    if (sent > 0) taken = static_cast<std::size_t>(sent);
    if (taken == bytes.size()) return {};
  }
  const auto rest = bytes.subspan(taken);
  pending.push_back({.channel = channel,
                     .ppid = ppid,
                     .control = control,
                     .reset = false,
                     .bytes = std::vector<std::uint8_t>(rest.begin(), rest.end()),
                     .sent = 0});
  channel->queued += rest.size();
  backlog = true;
  // usrsctp may have freed room since the try above; the writer looks again.
  if (up.load()) WakeWriter();
  return {};
}

void Engine::Flush() {
  if (sock == nullptr || ended || !up.load()) return;
  while (!pending.empty()) {
    Pending& head = pending.front();
    ChannelCore& channel = *head.channel;
    if (head.reset) {
      resets.push_back(channel.stream);
      pending.pop_front();
      continue;
    }
    if (head.sent == 0 && channel.state.load() == ChannelState::closed) {
      // The viewer has closed it: nobody reads these.
      channel.queued -= head.bytes.size();
      pending.pop_front();
      continue;
    }
    const auto rest = std::span(head.bytes).subspan(head.sent);
    const ssize_t sent = Push(channel, head.ppid, head.control, rest);
    if (sent < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) break;
      // usrsctp refused the message itself (its stream reset under way): it cannot go.
      channel.queued -= rest.size();
      pending.pop_front();
      continue;
    }
    head.sent += static_cast<std::size_t>(sent);
    channel.queued -= static_cast<std::size_t>(sent);
    if (head.sent < head.bytes.size()) break;
    pending.pop_front();
  }
  backlog = !pending.empty();
  TryResets();
}

void Engine::TryResets() {
  if (resets.empty() || sock == nullptr || !up.load()) return;
  // One request at a time may be under way; a refused one is tried again at the next reset
  // event or the next push.
  alignas(sctp_reset_streams)
      std::uint8_t request[sizeof(sctp_reset_streams) + kStreams * sizeof(std::uint16_t)] = {};
  const std::size_t count = std::min<std::size_t>(resets.size(), kStreams);
  sctp_reset_streams head{};
  head.srs_assoc_id = SCTP_ALL_ASSOC;
  head.srs_flags = SCTP_STREAM_RESET_OUTGOING;
  head.srs_number_streams = static_cast<std::uint16_t>(count);
  std::memcpy(request, &head, sizeof head);
  std::memcpy(request + sizeof head, resets.data(), count * sizeof(std::uint16_t));
  const auto size = static_cast<socklen_t>(sizeof head + count * sizeof(std::uint16_t));
  if (usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, request, size) == 0) {
    resets.erase(resets.begin(), resets.begin() + static_cast<std::ptrdiff_t>(count));
  }
}

void Engine::CloseChannel(const std::shared_ptr<ChannelCore>& channel) {
  ChannelState open = ChannelState::open;
  ChannelState connecting = ChannelState::connecting;
  if (!channel->state.compare_exchange_strong(open, ChannelState::closing) &&
      !channel->state.compare_exchange_strong(connecting, ChannelState::closing)) {
    return;
  }
  const std::shared_lock sock_lock(sock_mu);
  const std::lock_guard lock(send_mu);
  if (ended) return;
  if (pending.empty()) {
    resets.push_back(channel->stream);
    TryResets();
    return;
  }
  pending.push_back(
      {.channel = channel, .ppid = 0, .control = false, .reset = true, .bytes = {}, .sent = 0});
}

std::uint64_t Engine::InFlight() {
  const std::shared_lock sock_lock(sock_mu);
  if (sock == nullptr) return 0;
  SndbufUse use{};
  socklen_t size = sizeof use;
  if (usrsctp_getsockopt(sock, IPPROTO_SCTP, kGetSndbufUse, &use, &size) != 0) return 0;
  return use.total_sndbuf;
}

void Engine::Shut() {
  {
    const std::unique_lock sock_lock(sock_mu);
    const std::lock_guard lock(send_mu);
    ended = true;
    for (const Pending& each : pending) each.channel->queued = 0;
    pending.clear();
    backlog = false;
    if (sock != nullptr) {
      usrsctp_set_upcall(sock, nullptr, nullptr);
      // With a zero linger the close sends an ABORT and frees the association at once.
      usrsctp_close(std::exchange(sock, nullptr));
    }
  }
  // The ABORT, even when a call that holds packets back is still under way.
  Transmit();
  Usrsctp::Get().Detach(id);
  const std::unique_lock lock(callbacks_mu);
  attached = false;
  hooks = {};
}

void Engine::Write() {
  for (;;) {
    {
      std::unique_lock lock(wake_mu);
      writer_cv.wait(lock, [&] { return writable || stopping; });
      if (stopping) return;
      writable = false;
    }
    const HoldBack hold(*this);
    const std::shared_lock sock_lock(sock_mu);
    const std::lock_guard lock(send_mu);
    Flush();
  }
}

// ---- the receive side

void Engine::Read() {
  std::vector<std::uint8_t> piece(kReadPiece);
  std::vector<std::uint8_t> message;
  bool reading = true;
  for (;;) {
    {
      std::unique_lock lock(wake_mu);
      reader_cv.wait(lock, [&] { return readable || stopping; });
      if (stopping) return;
      readable = false;
    }
    if (reading) reading = Drain(piece, message);
  }
}

// Reads until usrsctp has nothing more; false once the association has ended.
bool Engine::Drain(std::vector<std::uint8_t>& piece, std::vector<std::uint8_t>& message) {
  for (;;) {
    sctp_rcvinfo info{};
    socklen_t info_size = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t from_size = sizeof from;
    const ssize_t got =
        usrsctp_recvv(sock, piece.data(), piece.size(), reinterpret_cast<sockaddr*>(&from),
                      &from_size, &info, &info_size, &info_type, &flags);
    if (got < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN) return true;
      End(base::Errorf("reading the SCTP association: {}", errnoText(errno)).Message());
      return false;
    }
    if (got == 0) {
      End("the viewer closed the connection");
      return false;
    }
    const auto bytes = std::span(piece).first(static_cast<std::size_t>(got));
    if (message.size() + bytes.size() > SctpAssociation::kMaxMessage) {
      sctp_sndinfo abort{};
      abort.snd_flags = SCTP_ABORT;
      // usrsctp refuses a null buffer even for no bytes.
      static const std::uint8_t kNone = 0;
      (void)usrsctp_sendv(sock, &kNone, 0, nullptr, 0, &abort, sizeof abort, SCTP_SENDV_SNDINFO, 0);
      End(fmt::format("the viewer sent a message over {} bytes", SctpAssociation::kMaxMessage));
      return false;
    }
    message.insert(message.end(), bytes.begin(), bytes.end());
    if ((flags & MSG_EOR) == 0) continue;
    std::vector<std::uint8_t> whole = std::move(message);
    message = {};
    if ((flags & MSG_NOTIFICATION) != 0) {
      Notified(whole);
      if (gone_reported) return false;
    } else if (info_type == SCTP_RECVV_RCVINFO) {
      Dispatch(info.rcv_sid, ntohl(info.rcv_ppid), std::move(whole));
    }
  }
}

void Engine::Dispatch(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> message) {
  std::shared_ptr<ChannelCore> channel;
  {
    const std::lock_guard lock(channels_mu);
    if (const auto found = channels.find(stream); found != channels.end()) {
      channel = found->second;
    }
  }
  if (ppid == kPpidDcep) {
    auto read = ReadDcep(message);
    if (!read) return;  // not ours to answer: RFC 8832 leaves a bad message unanswered
    if (std::holds_alternative<DcepAck>(*read)) {
      ChannelState connecting = ChannelState::connecting;
      if (channel && channel->state.compare_exchange_strong(connecting, ChannelState::open)) {
        if (const auto handlers = channel->Current(); handlers && handlers->opened) {
          handlers->opened();
        }
      }
      return;
    }
    if (channel) return;  // the stream is taken: a second open on it is ignored
    const auto& open = std::get<DcepOpen>(*read);
    channel = std::make_shared<ChannelCore>(stream, open.label, open.ordered, open.reliability,
                                            open.reliability_parameter, ChannelState::open);
    {
      const std::lock_guard lock(channels_mu);
      channels.emplace(stream, channel);
    }
    const std::vector<std::uint8_t> ack = WriteDcep(DcepAck{});
    if (!Enqueue(channel, kPpidDcep, ack, true)) return;
    if (hooks.channel) {
      hooks.channel(std::make_shared<SctpChannel>(
          std::make_shared<SctpChannel::Native>(SctpChannel::Native{shared_from_this(), channel})));
    }
    return;
  }
  if (!channel) return;
  switch (ppid) {
    case kPpidString:
    case kPpidStringEmpty:
    case kPpidBinaryEmpty:
      message.clear();
      break;
    case kPpidBinary:
      break;
    default:
      return;  // the deprecated partial kinds, and unknown ones
  }
  // A message before the acknowledgement shows the viewer has the channel open.
  ChannelState connecting = ChannelState::connecting;
  if (channel->state.compare_exchange_strong(connecting, ChannelState::open)) {
    if (const auto handlers = channel->Current(); handlers && handlers->opened) {
      handlers->opened();
    }
  }
  if (channel->state.load() == ChannelState::closed) return;
  if (const auto handlers = channel->Current(); handlers && handlers->message) {
    handlers->message(std::move(message));
  }
}

void Engine::Notified(std::span<const std::uint8_t> notification) {
  decltype(sctp_notification::sn_header) head{};
  if (notification.size() < sizeof head) return;
  std::memcpy(&head, notification.data(), sizeof head);
  switch (head.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      sctp_assoc_change change{};
      if (notification.size() < sizeof change) return;
      std::memcpy(&change, notification.data(), sizeof change);
      switch (change.sac_state) {
        case SCTP_COMM_UP:
        case SCTP_RESTART:
          up = true;
          WakeWriter();
          return;
        case SCTP_SHUTDOWN_COMP:
          End("the viewer closed the connection");
          return;
        case SCTP_COMM_LOST: {
          // The viewer's ABORT comes with the notification; a loss of our own has none.
          const bool aborted =
              notification.size() > sizeof change && notification[sizeof change] == kAbortChunk;
          End(aborted ? "the viewer closed the connection"
                      : fmt::format("the SCTP association was lost (error {})", change.sac_error));
          return;
        }
        case SCTP_CANT_STR_ASSOC:
          End("the SCTP association could not be set up");
          return;
        default:
          return;
      }
    }
    case SCTP_STREAM_RESET_EVENT: {
      sctp_stream_reset_event event{};
      if (notification.size() < sizeof event) return;
      std::memcpy(&event, notification.data(), sizeof event);
      std::vector<std::uint16_t> streams((notification.size() - sizeof event) /
                                         sizeof(std::uint16_t));
      std::memcpy(streams.data(), notification.data() + sizeof event,
                  streams.size() * sizeof(std::uint16_t));
      if (streams.empty()) {  // all of them
        const std::lock_guard lock(channels_mu);
        for (const auto& [stream, channel] : channels) streams.push_back(stream);
      }
      const bool failed =
          (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) != 0;
      if (!failed) {
        for (const std::uint16_t stream : streams) {
          if ((event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0) PeerReset(stream);
          if ((event.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0) OwnResetDone(stream);
        }
      }
      // Whatever its outcome, the request under way has ended: the next may go. A refused one
      // is not asked again, which would go back and forth with a peer that always refuses.
      const std::shared_lock sock_lock(sock_mu);
      const std::lock_guard lock(send_mu);
      TryResets();
      return;
    }
    default:
      return;
  }
}

void Engine::PeerReset(std::uint16_t stream) {
  std::shared_ptr<ChannelCore> channel;
  {
    const std::lock_guard lock(channels_mu);
    const auto found = channels.find(stream);
    if (found == channels.end()) return;
    channel = found->second;
  }
  channel->incoming_reset = true;
  const ChannelState was = channel->state.exchange(ChannelState::closed);
  if (was != ChannelState::closing && was != ChannelState::closed) {
    // Our side answers with its own reset, after anything half sent.
    const std::shared_lock sock_lock(sock_mu);
    const std::lock_guard lock(send_mu);
    if (!ended) resets.push_back(stream);
  }
  if (channel->outgoing_reset) {
    const std::lock_guard lock(channels_mu);
    channels.erase(stream);
  }
  ReportClosed(*channel);
}

void Engine::OwnResetDone(std::uint16_t stream) {
  const std::lock_guard lock(channels_mu);
  const auto found = channels.find(stream);
  if (found == channels.end()) return;
  found->second->outgoing_reset = true;
  // The stream is free again once both sides have reset it.
  if (found->second->incoming_reset) channels.erase(found);
}

void Engine::ReportClosed(ChannelCore& channel) {
  if (channel.closed_reported) return;
  channel.closed_reported = true;
  if (const auto handlers = channel.Current(); handlers && handlers->closed) handlers->closed();
}

void Engine::End(std::string why) {
  if (gone_reported) return;
  gone_reported = true;
  {
    const std::lock_guard lock(send_mu);
    ended = true;
    for (const Pending& each : pending) each.channel->queued = 0;
    pending.clear();
    backlog = false;
  }
  std::vector<std::shared_ptr<ChannelCore>> open;
  {
    const std::lock_guard lock(channels_mu);
    for (const auto& [stream, channel] : channels) open.push_back(channel);
    channels.clear();
  }
  for (const auto& channel : open) {
    channel->state = ChannelState::closed;
    ReportClosed(*channel);
  }
  if (hooks.gone) hooks.gone(std::move(why));
}

// ---- the public side

SctpChannel::SctpChannel(std::shared_ptr<Native> native) : native_(std::move(native)) {}
SctpChannel::~SctpChannel() = default;

std::string SctpChannel::Label() const { return native_->core->label; }

bool SctpChannel::IsOpen() const { return native_->core->state.load() == ChannelState::open; }

void SctpChannel::Handle(Handlers handlers) {
  auto held = std::make_shared<const Handlers>(std::move(handlers));
  const std::lock_guard lock(native_->core->handlers_mu);
  native_->core->handlers = std::move(held);
}

void SctpChannel::Release() {
  std::shared_ptr<const Handlers> dropped;
  const std::lock_guard lock(native_->core->handlers_mu);
  dropped = std::exchange(native_->core->handlers, nullptr);
}

base::Result<void> SctpChannel::Send(std::span<const std::uint8_t> message) {
  const ChannelState state = native_->core->state.load();
  if (state == ChannelState::closing || state == ChannelState::closed) {
    return base::Fail(ErrChannelClosed);
  }
  static constexpr std::uint8_t kEmpty[] = {0};
  if (message.empty())
    return native_->engine->Enqueue(native_->core, kPpidBinaryEmpty, kEmpty, false);
  return native_->engine->Enqueue(native_->core, kPpidBinary, message, false);
}

std::uint64_t SctpChannel::BufferedAmount() const {
  return native_->core->queued.load() + native_->engine->InFlight();
}

void SctpChannel::Close() { native_->engine->CloseChannel(native_->core); }

base::Result<std::unique_ptr<SctpAssociation>> SctpAssociation::Make(std::uint16_t local_port,
                                                                     std::uint16_t remote_port,
                                                                     Hooks hooks,
                                                                     SctpBuffers buffers) {
  auto engine = std::make_shared<Engine>(std::move(hooks), local_port, remote_port);
  engine->id = Usrsctp::Get().Attach(engine);
  struct socket* sock =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock == nullptr) {
    const int error = errno;
    engine->Shut();
    return base::Fail("making the SCTP socket: {}", errnoText(error));
  }
  engine->sock = sock;
  const auto failed = [&](const char* what) {
    base::Error error = optionError(what);
    engine->Shut();
    return base::Fail(std::move(error));
  };
  if (usrsctp_set_non_blocking(sock, 1) != 0) return failed("non-blocking");
  const linger abort_on_close{.l_onoff = 1, .l_linger = 0};
  if (!setOption(sock, SOL_SOCKET, SO_LINGER, abort_on_close)) return failed("linger");
  if (!setOption(sock, SOL_SOCKET, SO_SNDBUF, buffers.send)) return failed("send buffer");
  if (!setOption(sock, SOL_SOCKET, SO_RCVBUF, buffers.receive)) return failed("receive buffer");
  if (!setOption(sock, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET,
                 sctp_assoc_value{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ})) {
    return failed("stream reset");
  }
  const int on = 1;
  const int off = 0;
  if (!setOption(sock, IPPROTO_SCTP, SCTP_NODELAY, on)) return failed("no delay");
  if (!setOption(sock, IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on)) return failed("explicit EOR");
  // No burst limit beyond the congestion window: usrsctp's limit of 4 packets per sending also
  // cuts the window down to what is in flight plus those 4, so each picture after a pause would
  // start again from 4 packets (and bulk ran at three quarters of the rate for more CPU).
  if (!setOption(sock, IPPROTO_SCTP, SCTP_MAX_BURST, sctp_assoc_value{SCTP_ALL_ASSOC, 0})) {
    return failed("burst");
  }
  if (!setOption(sock, IPPROTO_SCTP, SCTP_RECVRCVINFO, on)) return failed("receive info");
  // A message's pieces come one after the other, never mixed with another stream's.
  if (!setOption(sock, IPPROTO_SCTP, SCTP_FRAGMENT_INTERLEAVE, off)) return failed("interleave");
  if (!setOption(sock, IPPROTO_SCTP, SCTP_ECN_SUPPORTED, sctp_assoc_value{SCTP_ALL_ASSOC, 0})) {
    return failed("ECN");
  }
  if (!setOption(sock, IPPROTO_SCTP, SCTP_INITMSG,
                 sctp_initmsg{.sinit_num_ostreams = kStreams,
                              .sinit_max_instreams = kStreams,
                              .sinit_max_attempts = 0,
                              .sinit_max_init_timeo = 0})) {
    return failed("streams");
  }
  for (const std::uint16_t type :
       {std::uint16_t{SCTP_ASSOC_CHANGE}, std::uint16_t{SCTP_STREAM_RESET_EVENT},
        std::uint16_t{SCTP_SENDER_DRY_EVENT}}) {
    if (!setOption(sock, IPPROTO_SCTP, SCTP_EVENT,
                   sctp_event{.se_assoc_id = SCTP_ALL_ASSOC, .se_type = type, .se_on = 1})) {
      return failed("events");
    }
  }
  if (usrsctp_set_upcall(sock, &upcall, addressOf(engine->id)) != 0) return failed("upcall");
  sockaddr_conn local = connAddress(engine->id, local_port);
  if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    return failed("bind");
  }
  return std::unique_ptr<SctpAssociation>(new SctpAssociation(std::move(engine)));
}

SctpAssociation::SctpAssociation(std::shared_ptr<Engine> engine)
    : engine_(std::move(engine)),
      reader_([engine = engine_.get()] {
        ::pthread_setname_np(::pthread_self(), "sctp reader");
        engine->Read();
      }),
      writer_([engine = engine_.get()] {
        ::pthread_setname_np(::pthread_self(), "sctp writer");
        engine->Write();
      }) {}

SctpAssociation::~SctpAssociation() {
  {
    const std::lock_guard lock(engine_->wake_mu);
    engine_->stopping = true;
  }
  engine_->reader_cv.notify_one();
  engine_->writer_cv.notify_one();
  writer_.join();
  reader_.join();
  engine_->Shut();
}

base::Result<void> SctpAssociation::Connect() { return engine_->Connect(); }

void SctpAssociation::Input(std::span<const std::uint8_t> packet) {
  if (!checksumHolds(packet)) return;  // damaged on the way, as SCTP drops it
  const Engine::HoldBack hold(*engine_);
  if (!engine_->connect_tried.load()) (void)engine_->Connect();
  usrsctp_conninput(addressOf(engine_->id), packet.data(), packet.size(), 0);
}

base::Result<std::shared_ptr<SctpChannel>> SctpAssociation::Open(std::string label, StreamIds ids) {
  DcepOpen open;
  open.label = std::move(label);
  if (open.label.size() > 0xFFFF) return base::Fail("the data channel's label is too long");
  std::shared_ptr<ChannelCore> channel;
  {
    const std::lock_guard lock(engine_->channels_mu);
    std::uint16_t stream = ids == StreamIds::even ? 0 : 1;
    while (stream < kStreams && engine_->channels.contains(stream)) stream += 2;
    if (stream >= kStreams) return base::Fail("every stream of the SCTP association is taken");
    channel = std::make_shared<ChannelCore>(stream, open.label, true, Reliability::reliable, 0,
                                            ChannelState::connecting);
    engine_->channels.emplace(stream, channel);
  }
  const std::vector<std::uint8_t> bytes = WriteDcep(open);
  if (auto sent = engine_->Enqueue(channel, kPpidDcep, bytes, true); !sent) {
    const std::lock_guard lock(engine_->channels_mu);
    engine_->channels.erase(channel->stream);
    return base::Fail(sent.error());
  }
  return std::make_shared<SctpChannel>(
      std::make_shared<SctpChannel::Native>(SctpChannel::Native{engine_, channel}));
}

}  // namespace velmora::media::direct
