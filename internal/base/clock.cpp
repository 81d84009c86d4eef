#include "internal/base/clock.h"

#include <boost/asio/post.hpp>
#include <vector>

#include "internal/base/async_timer.h"

namespace velmora::base {

namespace asio = boost::asio;

Clock::Timer& Clock::Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    Stop();
    stop_ = std::exchange(other.stop_, nullptr);
  }
  return *this;
}

void Clock::Timer::Stop() {
  if (auto stop = std::exchange(stop_, nullptr)) stop();
}

Clock::WallTime SystemClock::Now() const { return std::chrono::system_clock::now(); }

Clock::TimePoint SystemClock::Steady() const { return std::chrono::steady_clock::now(); }

Clock::Timer SystemClock::AfterFunc(const Executor& executor, Duration after,
                                    std::function<void()> fn) {
  auto once = std::make_shared<detail::Once>(std::move(fn));
  auto armed = detail::StartOneShot(executor, Steady() + after, [once] { once->Run(); });
  return Timer([once, armed = std::move(armed)] {
    once->Revoke();
    detail::StopOneShot(armed);
  });
}

FakeClock::FakeClock(WallTime start) : state_(std::make_shared<State>()) {
  state_->wall = start;
  state_->steady = TimePoint(std::chrono::hours(24));
}

Clock::WallTime FakeClock::Now() const {
  const std::lock_guard lock(state_->mu);
  return state_->wall;
}

Clock::TimePoint FakeClock::Steady() const {
  const std::lock_guard lock(state_->mu);
  return state_->steady;
}

Clock::Timer FakeClock::AfterFunc(const Executor& executor, Duration after,
                                  std::function<void()> fn) {
  auto once = std::make_shared<detail::Once>(std::move(fn));
  if (after <= Duration::zero()) {
    asio::post(executor, [once] { once->Run(); });
    return Timer([once] { once->Revoke(); });
  }
  std::pair<TimePoint, uint64_t> key;
  {
    const std::lock_guard lock(state_->mu);
    key = {state_->steady + after, state_->next_seq++};
    state_->timers.emplace(key, Entry{executor, once});
  }
  return Timer([once, weak = std::weak_ptr<State>(state_), key] {
    once->Revoke();
    if (const auto state = weak.lock()) {
      const std::lock_guard lock(state->mu);
      state->timers.erase(key);
    }
  });
}

void FakeClock::Advance(Duration by) {
  std::vector<Entry> due;
  {
    const std::lock_guard lock(state_->mu);
    state_->wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
    state_->steady += by;
    const auto end = state_->timers.upper_bound({state_->steady, UINT64_MAX});
    for (auto it = state_->timers.begin(); it != end; ++it) due.push_back(std::move(it->second));
    state_->timers.erase(state_->timers.begin(), end);
  }
  for (Entry& entry : due) asio::post(entry.executor, [once = entry.once] { once->Run(); });
}

std::size_t FakeClock::Pending() const {
  const std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

}  // namespace velmora::base
