// The launcher's one thread for blocking work (account and group look-ups, the process list,
// making a helper process), so that the io thread never waits on it.
//
// The thread lives as long as the process: it is the parent of every helper it makes, and the
// kernel sends a helper its parent-death signal when the thread that forked it ends. Jobs run
// one at a time, in the order posted.
#pragma once

#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/async.h"
#include "internal/base/context.h"

namespace velmora::screenlauncher {

// Hands the job to the thread; never waits. Thread-safe.
void PostToWorker(std::function<void()> job);

// Runs job on the worker thread and resumes on the caller's executor with its result. The job
// must not reach into the caller's frame after the caller could have gone: it owns what it uses.
template <typename T>
base::Task<T> OnWorker(std::function<T()> job) {
  struct Done {
    std::optional<T> value;
    base::Signal signal;
  };
  auto done = std::make_shared<Done>();
  PostToWorker([done, job = std::move(job)] {
    done->value.emplace(job());
    done->signal.Notify();
  });
  const base::Executor executor = co_await boost::asio::this_coro::executor;
  const base::Context forever = base::Context::Background(executor);
  (void)co_await done->signal.Wait(forever);
  co_return std::move(*done->value);
}

}  // namespace velmora::screenlauncher
