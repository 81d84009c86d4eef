#include "internal/media/direct/peer.h"

#include <boost/asio/this_coro.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/async.h"
#include "internal/media/direct/interfaces.h"
#include "internal/media/direct/webrtc_stack.h"

namespace velmora::media::direct {

namespace {

using base::Fail;
using base::Result;
using base::Task;

const base::Error ErrPeerClosed("the direct peer is closed");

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
  std::atomic<bool> stopping{false};
  std::atomic<bool> gone{false};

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
    stopping = true;
    std::vector<std::shared_ptr<carrier>> ending;
    {
      const std::lock_guard lock(mu);
      ending.swap(carriers);
      dc.reset();
    }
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
      return state->stack->Answer(offer);
    };
    auto answered = co_await call<std::string>(std::move(answer));
    co_return answered;
  }

  // What can be judged from the text is answered at once; the stack's add (and a ".local"
  // name's resolution) runs behind, so the session never waits on multicast DNS.
  Task<Result<void>> AddCandidate(std::string text) override {
    const Result<Candidate> candidate = ParseCandidate(text);
    if (!candidate) co_return Fail(candidate.error());
    if (Admit(*candidate) == Admission::refused) {
      co_return Fail("refused the candidate for {}: only UDP over private IPv4 takes part",
                     candidate->address);
    }
    if (state_->stopping.load()) co_return Fail(ErrPeerClosed);
    (void)state_->jobs->Post([state = state_, text = std::move(text)] {
      if (state->stopping.load() || !state->stack) return;
      const auto added = state->stack->AddCandidate(text, state->timings.resolve);
      if (!added) state->log.Debug("screen.direct.candidate", {{"error", added.error().Message()}});
    });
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
