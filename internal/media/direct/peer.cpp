#include "internal/media/direct/peer.h"

#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/async.h"
#include "internal/media/direct/interfaces.h"
#include "internal/media/direct/mdns.h"
#include "internal/media/direct/webrtc_stack.h"

namespace velmora::media::direct {

namespace {

using base::Fail;
using base::Result;
using base::Task;

const base::Error ErrPeerClosed("the direct peer is closed");

// ".local" names one peer resolves at most; a viewer has a handful.
constexpr std::size_t kMaxResolutions = 32;

// Jobs for the peer's own thread, in order. Posting never waits and never joins anything, so any
// thread may post; once closed, what is posted is dropped.
class Jobs {
 public:
  bool Post(std::function<void()> job) {
    {
      const std::lock_guard lock(mu_);
      if (closed_) return false;
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
  }
  // The next job; none once closed and drained.
  std::optional<std::function<void()>> Next() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) return std::nullopt;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    return job;
  }
  void Close() {
    {
      const std::lock_guard lock(mu_);
      closed_ = true;
    }
    ready_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
};

// What the stack's events and the peer's jobs share. The events hold it weakly; the peer and its
// jobs hold it. `stack` and `made` belong to the peer's thread alone: the stack is made there by
// the first job and destroyed there by the last, so neither the io_context nor a stack thread
// ever waits on the stack's start or stop.
struct State {
  State(PeerHooks peer_hooks, log::Logger logger, PeerTimings peer_timings)
      : hooks(std::move(peer_hooks)), log(std::move(logger)), timings(peer_timings) {}

  const PeerHooks hooks;
  const log::Logger log;
  const PeerTimings timings;
  const std::shared_ptr<Jobs> jobs = std::make_shared<Jobs>();
  std::unique_ptr<WebrtcStack> stack;
  base::Result<void> made;

  std::mutex mu;
  std::vector<std::shared_ptr<carrier>> carriers;  // every "screen/1" channel's, until the end
  std::shared_ptr<carrier> dc;                     // the latest "screen/1" channel's
  // One thread per ".local" name, so no name waits behind another and the peer's own thread
  // never waits on any; joined by teardown, which asks them to stop first.
  std::vector<std::jthread> resolving;  // guarded by mu
  std::size_t resolutions = 0;          // guarded by mu
  std::atomic<bool> stopping{false};
  std::atomic<bool> gone{false};

  // A viewer's candidate that takes no part, once, with the reason.
  void refused(std::string_view why) const {
    log.Info("screen.direct.candidate_refused", {{"error", std::string(why)}});
  }

  // On the peer's thread: the stack takes a candidate of the viewer's.
  void add(const Candidate& candidate, std::size_t media_index) const {
    if (stopping.load() || !stack) return;
    const auto added = stack->AddCandidate(candidate, media_index);
    if (!added) refused(added.error().Message());
  }

  // Resolves a ".local" candidate on a thread of its own, then adds it on the peer's thread.
  void resolve(const std::shared_ptr<State>& self, Candidate candidate, std::size_t media_index) {
    const std::lock_guard lock(mu);
    if (stopping.load()) return;
    if (resolutions >= kMaxResolutions) {
      refused(fmt::format("more than {} \".local\" names", kMaxResolutions));
      return;
    }
    ++resolutions;
    // The thread holds the peer's state only weakly: it must never be the one that ends it.
    resolving.emplace_back([weak = std::weak_ptr<State>(self), queue = jobs, logger = log,
                            timeout = timings.resolve, candidate = std::move(candidate),
                            media_index](const std::stop_token& stop) mutable {
      const base::Result<IPv4> address = ResolveLocal(candidate.address, timeout, stop);
      if (stop.stop_requested()) return;
      if (!address) {
        logger.Info("screen.direct.candidate_refused", {{"error", address.error().Message()}});
        return;
      }
      candidate.address = FormatIPv4(*address);
      (void)queue->Post([weak, candidate = std::move(candidate), media_index] {
        if (const auto held = weak.lock()) held->add(candidate, media_index);
      });
    });
  }

  Offload offload() const {
    return [jobs = jobs](std::function<void()> job) { (void)jobs->Post(std::move(job)); };
  }

  // The Gone hook, once.
  void goneOnce(std::string_view why) {
    if (gone.exchange(true)) return;
    log.Info("screen.direct.gone", {{"error", std::string(why)}});
    if (hooks.Gone) hooks.Gone(std::nullopt);
  }

  // On the peer's thread: every channel ends (which releases a reader held back in a push), the
  // viewer is given a moment to see it, and the stack stops.
  void teardown() {
    std::vector<std::shared_ptr<carrier>> ending;
    std::vector<std::jthread> resolvers;
    {
      const std::lock_guard lock(mu);
      stopping = true;
      ending.swap(carriers);
      dc.reset();
      resolvers.swap(resolving);
    }
    for (auto& each : resolvers) each.request_stop();
    resolvers.clear();
    for (const auto& each : ending) each->Closed();
    for (const auto& each : ending) each->channel().Close();
    if (!ending.empty()) std::this_thread::sleep_for(timings.settle);
    if (stack) stack->Stop();
  }

  void channelOpened(const std::weak_ptr<State>& self, std::shared_ptr<StackChannel> channel) {
    if (channel->Label() != kLabel || stopping.load()) {
      // Closing it here could wait on the stack, which holds its lock.
      (void)jobs->Post([channel] { channel->Close(); });
      return;
    }
    const auto fresh = newCarrier(channel, offload(), timings.flush);
    {
      const std::lock_guard lock(mu);
      carriers.push_back(fresh);
      dc = fresh;
    }
    const std::weak_ptr<carrier> weak = fresh;
    const auto reported = std::make_shared<std::atomic<bool>>(false);
    auto report = [self, weak, reported] {
      const auto held = self.lock();
      const auto open = weak.lock();
      if (!held || !open || open->Done() || reported->exchange(true)) return;
      if (held->hooks.Open) held->hooks.Open(open);
    };
    channel->Handle({
        .opened = report,
        .message =
            [weak](std::vector<std::uint8_t> message) {
              if (const auto open = weak.lock()) (void)open->push(std::move(message));
            },
        .closed =
            [weak] {
              if (const auto open = weak.lock()) open->Closed();
            },
    });
    if (channel->IsOpen()) report();
  }
};

class peer final : public Peer, public std::enable_shared_from_this<peer> {
 public:
  peer(std::shared_ptr<State> state, std::vector<IPv4> addresses, WebrtcStack::Events events)
      : state_(std::move(state)) {
    (void)state_->jobs->Post(
        [state = state_, addresses = std::move(addresses), events = std::move(events)]() mutable {
          auto stack = WebrtcStack::Make(addresses, std::move(events));
          if (!stack) {
            state->made = Fail(stack.error());
            return;
          }
          state->stack = std::move(*stack);
        });
    thread_ = std::thread([jobs = state_->jobs] {
      while (auto job = jobs->Next()) (*job)();
    });
  }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;
  ~peer() override {
    (void)state_->jobs->Post([state = state_] {
      state->teardown();
      state->stack.reset();
    });
    state_->jobs->Close();
    thread_.join();
  }

  Task<Result<std::string>> SetOffer(std::string offer) override {
    const auto self = shared_from_this();
    std::function<Result<std::string>()> answer = [state = state_, offer = std::move(offer)] {
      if (!state->made) return Result<std::string>(Fail(state->made.error()));
      if (state->stopping.load() || !state->stack) return Result<std::string>(Fail(ErrPeerClosed));
      auto answered = state->stack->Answer(offer);
      if (!answered) return Result<std::string>(Fail(answered.error()));
      for (const RefusedCandidate& each : answered->refused) state->refused(each.why);
      // The offer's ".local" candidates go the way of trickled ones.
      for (PendingCandidate& pending : answered->to_resolve) {
        state->resolve(state, std::move(pending.candidate), pending.media_index);
      }
      return Result<std::string>(std::move(answered->sdp));
    };
    auto answered = co_await call<std::string>(std::move(answer));
    co_return answered;
  }

  // What can be judged from the text is answered at once; the stack's add (and a ".local"
  // name's resolution) runs behind, so the session never waits on multicast DNS.
  Task<Result<void>> AddCandidate(std::string text) override {
    Result<Candidate> candidate = ParseCandidate(text);
    if (!candidate) {
      state_->refused(candidate.error().Message());
      co_return Fail(candidate.error());
    }
    const Admission admission = Admit(*candidate);
    if (admission == Admission::refused) {
      const base::Error refusal = Refusal(*candidate);
      state_->refused(refusal.Message());
      co_return Fail(refusal);
    }
    if (state_->stopping.load()) co_return Fail(ErrPeerClosed);
    if (admission == Admission::resolve) {
      state_->resolve(state_, std::move(*candidate), 0);
      co_return Result<void>();
    }
    // One bundled section: index 0.
    (void)state_->jobs->Post(
        [state = state_, candidate = std::move(*candidate)] { state->add(candidate, 0); });
    co_return Result<void>();
  }

  Task<void> Close() override {
    const auto self = shared_from_this();
    std::function<Result<bool>()> close = [state = state_] {
      std::shared_ptr<carrier> current;
      {
        const std::lock_guard lock(state->mu);
        current = state->dc;
      }
      if (current && !current->Done()) flush(current->channel(), state->timings.flush);
      state->teardown();
      state->goneOnce("closed");
      return Result<bool>(true);
    };
    (void)co_await call<bool>(std::move(close));
  }

 private:
  // Runs job on the peer's thread and waits for its result without holding the io_context.
  template <typename T>
  Task<Result<T>> call(std::function<Result<T>()> job) {
    auto reply = std::make_shared<base::Queue<Result<T>>>(1);
    const bool posted =
        state_->jobs->Post([job = std::move(job), reply] { (void)reply->TryPush(job()); });
    if (!posted) co_return Fail(ErrPeerClosed);
    const auto executor = co_await boost::asio::this_coro::executor;
    auto got = co_await reply->Pop(base::Context::Background(executor));
    if (!got) co_return Fail(got.error());
    co_return std::move(*got);
  }

  const std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

base::Result<std::shared_ptr<Peer>> newPeer(PeerHooks hooks, log::Logger log, PeerTimings timings) {
  const auto local = PrivateInterfaceAddresses();
  if (!local) return Fail(local.error());
  std::vector<IPv4> addresses;
  for (const LocalAddress& each : *local) addresses.push_back(each.address);
  if (addresses.empty()) return Fail("no private IPv4 address on this computer");

  auto state = std::make_shared<State>(std::move(hooks), std::move(log), timings);
  const std::weak_ptr<State> weak = state;
  WebrtcStack::Events events{
      .candidate =
          [weak](std::string candidate) {
            const auto held = weak.lock();
            if (held && !held->stopping.load() && held->hooks.Candidate) {
              held->hooks.Candidate(std::move(candidate));
            }
          },
      .channel =
          [weak](std::shared_ptr<StackChannel> channel) {
            if (const auto held = weak.lock()) held->channelOpened(weak, std::move(channel));
          },
      .state =
          [weak] {
            const auto held = weak.lock();
            if (!held) return;
            (void)held->jobs->Post([held] {
              if (!held->stopping.load() && held->stack && held->stack->ConnectionFailed()) {
                held->goneOnce("the connection failed");
              }
            });
          },
      .gone =
          [weak](std::string why) {
            const auto held = weak.lock();
            if (!held || held->stopping.load()) return;
            held->goneOnce(why);
            // A pair over an address that is not ours to use must carry nothing.
            (void)held->jobs->Post([held] { held->teardown(); });
          },
  };
  return std::make_shared<peer>(std::move(state), std::move(addresses), std::move(events));
}

DirectFactory Factory(log::Logger log, PeerTimings timings) {
  return [log = std::move(log), timings](PeerHooks hooks) {
    return newPeer(std::move(hooks), log, timings);
  };
}

}  // namespace velmora::media::direct
