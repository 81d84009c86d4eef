// Time, injectable: wall time for log lines and "since" stamps, and one-shot timers, so that code
// with timers runs in tests on a manual clock or on short injected timings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "internal/base/context.h"

namespace velmora::base {

namespace detail {
struct Once;
}  // namespace detail

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // A pending AfterFunc; destroying it, or Stop(), keeps the function from running.
  class Timer {
   public:
    Timer() = default;
    explicit Timer(std::function<void()> stop) : stop_(std::move(stop)) {}
    Timer(Timer&& other) noexcept : stop_(std::exchange(other.stop_, nullptr)) {}
    Timer& operator=(Timer&& other) noexcept;
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;
    ~Timer() { Stop(); }

    void Stop();

   private:
    std::function<void()> stop_;
  };

  virtual ~Clock() = default;

  // Wall time.
  virtual WallTime Now() const = 0;
  // Monotonic time, for measuring how long something stood.
  virtual TimePoint Steady() const = 0;
  // Runs fn once on the executor after the duration (at once, posted, when it is not positive).
  [[nodiscard]] virtual Timer AfterFunc(const Executor& executor, Duration after,
                                        std::function<void()> fn) = 0;
};

class SystemClock final : public Clock {
 public:
  WallTime Now() const override;
  TimePoint Steady() const override;
  [[nodiscard]] Timer AfterFunc(const Executor& executor, Duration after,
                                std::function<void()> fn) override;
};

// A clock for tests that moves only when told to. Due functions are posted to their executors by
// Advance(), in the order of their due times.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));

  WallTime Now() const override;
  TimePoint Steady() const override;
  [[nodiscard]] Timer AfterFunc(const Executor& executor, Duration after,
                                std::function<void()> fn) override;

  // Moves both times forward and posts every function that has come due.
  void Advance(Duration by);
  // Functions armed and neither run nor stopped yet.
  std::size_t Pending() const;

 private:
  struct Entry {
    Executor executor;
    std::shared_ptr<detail::Once> once;
  };
  struct State {
    mutable std::mutex mu;
    WallTime wall;
    TimePoint steady;
    uint64_t next_seq = 0;
    // Keyed by due time, then by arming order, so equal due times fire in arming order.
    std::map<std::pair<TimePoint, uint64_t>, Entry> timers;
  };
  std::shared_ptr<State> state_;  // shared with Timer handles, which may outlive the clock
};

}  // namespace velmora::base
