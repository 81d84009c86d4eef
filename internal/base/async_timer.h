// A one-shot asio timer that owns itself while armed and can be stopped from any thread.
//
// Only a weak reference leaves the timer's own handler, so a handler destroyed while the
// io_context shuts down never outlives the timer service.
#pragma once

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "internal/base/context.h"

namespace velmora::base::detail {

using OneShotTimer = boost::asio::steady_timer;

// A function that runs at most once and can be revoked from any thread, also once it is posted.
struct Once {
  explicit Once(std::function<void()> f) : fn(std::move(f)) {}
  void Run() {
    if (active.exchange(false)) fn();
  }
  void Revoke() { active.store(false); }

  std::function<void()> fn;
  std::atomic<bool> active{true};
};

// Runs fn on a strand of the executor at `when`, unless stopped first.
std::weak_ptr<OneShotTimer> StartOneShot(const Executor& executor,
                                         std::chrono::steady_clock::time_point when,
                                         std::function<void()> fn);

// Keeps fn from running; harmless when it has run or was stopped.
void StopOneShot(const std::weak_ptr<OneShotTimer>& timer);

}  // namespace velmora::base::detail
