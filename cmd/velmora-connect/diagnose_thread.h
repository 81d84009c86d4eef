// A blocking step of a command (files, the service manager) run on a thread of its own while the
// io thread waits for its result.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

#include "internal/base/context.h"

namespace velmora::connect {

// fn runs on the pool's one thread; the pool goes (and joins that thread) once the result is
// back on the caller's executor. fn and what it refers to must outlive the wait.
template <typename F>
base::Task<std::invoke_result_t<F&>> OffThread(F fn) {
  using R = std::invoke_result_t<F&>;
  boost::asio::thread_pool pool(1);
  auto work = [](F& f) -> base::Task<R> { co_return f(); }(fn);
  auto running = boost::asio::co_spawn(pool, std::move(work), boost::asio::use_awaitable);
  co_return co_await std::move(running);
}

}  // namespace velmora::connect
