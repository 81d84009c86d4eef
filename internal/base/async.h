// Coordination between tasks on the io_context: a bounded queue, a signal, a wait group, task
// spawning with panic capture, and sleeping.
//
// Every wait takes a Context and fails with its cause when the context ends first; a failed wait
// never consumes anything, so no item is lost to a cancelled Pop, nor to one that loses a race.
//
// A bounded wait on an operation that has no Context of its own is a race with a context:
//
//   using boost::asio::experimental::awaitable_operators::operator||;
//   const Context bounded = ctx.WithTimeout(timeout);
//   auto won = co_await (socket.async_read_some(buf, use_awaitable) || bounded.Wait());
//   if (won.index() == 1) co_return Fail(*bounded.Cause());
//
// The loser is cancelled through asio's per-operation cancellation. Until() wraps exactly that.
#pragma once

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::base {

inline const Error ErrQueueClosed("queue closed");

namespace detail {

// Tasks waiting for a change of some guarded state. The owner adds a waiter while it holds its
// own lock (so no wake-up between the check and the wait is missed) and wakes them all on every
// change; each waiter then looks again. Thread-safe.
class Waiters {
 public:
  class Ticket {
   public:
    Ticket(Waiters* owner, uint64_t id, Context wake)
        : owner_(owner), id_(id), wake_(std::move(wake)) {}
    Ticket(Ticket&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_), wake_(other.wake_) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
      if (owner_) owner_->Remove(id_);
    }

    // Ends when woken or when the waiter's context ends.
    Task<void> Wait() const { return wake_.Wait(); }

   private:
    Waiters* owner_;
    uint64_t id_;
    Context wake_;
  };

  Ticket Add(const Context& ctx);
  void WakeAll();

 private:
  void Remove(uint64_t id);

  std::mutex mu_;
  uint64_t next_id_ = 0;
  std::map<uint64_t, Context> waiting_;
};

}  // namespace detail

// A bounded FIFO queue between tasks, and from foreign threads into tasks.
template <typename T>
class Queue {
 public:
  explicit Queue(std::size_t capacity) : capacity_(capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // A wait that lost an `||` race leaves the queue as it is (the race would drop what it took or
  // hide what it put) and fails with ErrCanceled.
  //
  // Waits for room; fails with the context's cause (also when there is room but the context has
  // already ended), or ErrQueueClosed.
  Task<Result<void>> Push(const Context& ctx, T item) {
    for (;;) {
      std::optional<detail::Waiters::Ticket> ticket;
      const auto race = co_await boost::asio::this_coro::cancellation_state;
      const bool lost = race.cancelled() != boost::asio::cancellation_type::none;
      {
        std::unique_lock lock(mu_);
        if (ctx.Done()) co_return Fail(*ctx.Cause());
        if (lost) co_return Fail(ErrCanceled);
        if (closed_) co_return Fail(ErrQueueClosed);
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          lock.unlock();
          poppers_.WakeAll();
          co_return Result<void>();
        }
        ticket.emplace(pushers_.Add(ctx));
      }
      co_await ticket->Wait();
    }
  }

  // Takes the oldest item; items left at Close are still handed out, then ErrQueueClosed. An
  // ended context fails first, so a consumer stops promptly even when items keep coming.
  Task<Result<T>> Pop(const Context& ctx) {
    for (;;) {
      std::optional<detail::Waiters::Ticket> ticket;
      const auto race = co_await boost::asio::this_coro::cancellation_state;
      const bool lost = race.cancelled() != boost::asio::cancellation_type::none;
      {
        std::unique_lock lock(mu_);
        if (ctx.Done()) co_return Fail(*ctx.Cause());
        if (lost) co_return Fail(ErrCanceled);
        if (!items_.empty()) {
          T item = std::move(items_.front());
          items_.pop_front();
          lock.unlock();
          RoomMade();
          co_return item;
        }
        if (closed_) co_return Fail(ErrQueueClosed);
        ticket.emplace(poppers_.Add(ctx));
      }
      co_await ticket->Wait();
    }
  }

  // Never waits: false when the queue is full or closed.
  bool TryPush(T item) {
    {
      const std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    poppers_.WakeAll();
    return true;
  }

  std::optional<T> TryPop() {
    std::optional<T> item;
    {
      const std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    RoomMade();
    return item;
  }

  // For a foreign thread only (it blocks the thread): waits for room or for Close.
  Result<void> PushBlocking(T item) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return Fail(ErrQueueClosed);
      items_.push_back(std::move(item));
    }
    poppers_.WakeAll();
    return {};
  }

  // Refuses further pushes and wakes every waiter; idempotent.
  void Close() {
    {
      const std::lock_guard lock(mu_);
      closed_ = true;
    }
    room_.notify_all();
    pushers_.WakeAll();
    poppers_.WakeAll();
  }

  bool Closed() const {
    const std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    const std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  void RoomMade() {
    room_.notify_one();
    pushers_.WakeAll();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable room_;
  std::deque<T> items_;
  bool closed_ = false;
  detail::Waiters pushers_;
  detail::Waiters poppers_;
};

// A wake-up with room for one: Notify never blocks and notifications that find one pending merge
// into it. Notify may come from any thread.
class Signal {
 public:
  Signal() : queue_(1) {}

  void Notify() { queue_.TryPush(std::monostate()); }
  // Takes the pending notification, waiting for one when there is none.
  Task<Result<void>> Wait(const Context& ctx);
  // Takes the pending notification if there is one.
  bool TryTake() { return queue_.TryPop().has_value(); }

 private:
  Queue<std::monostate> queue_;
};

// Counts running tasks; Wait ends when the count is back at zero. Add and Done may come from any
// thread.
class WaitGroup {
 public:
  void Add(int n = 1);
  void Done();
  Task<void> Wait();
  Task<Result<void>> Wait(const Context& ctx);
  int Count() const;

 private:
  mutable std::mutex mu_;
  int count_ = 0;
  detail::Waiters waiters_;
};

// Waits for the duration; fails early with the context's cause. A duration that is not positive
// returns at once. The clock form runs on injected time.
Task<Result<void>> Sleep(const Context& ctx, Clock::Duration duration);
Task<Result<void>> Sleep(const Context& ctx, Clock::Duration duration, Clock& clock);

// The operation's value, or the context's cause when the context ends first (the operation is
// then cancelled). Errors the operation throws propagate.
template <typename T>
Task<Result<T>> Until(const Context& ctx, Task<T> op) {
  using boost::asio::experimental::awaitable_operators::operator||;
  auto won = co_await (std::move(op) || ctx.Wait());
  if (won.index() == 1) co_return Fail(*ctx.Cause());
  if constexpr (std::is_void_v<T>) {
    co_return Result<void>();
  } else {
    co_return std::get<0>(std::move(won));
  }
}

// What a task that ended by an escaping exception reports: "panic: " and the exception's text.
Error PanicError(std::exception_ptr fault);

// The seam for the process-wide error reporter: told of every panic caught by Spawn before the
// task's failure is handed on. Set once at start-up, before tasks run; none by default.
using PanicHook = std::function<void(std::exception_ptr fault, const Error& err)>;
void SetPanicHook(PanicHook hook);

namespace detail {
Result<void> Finish(const Context& ctx, std::exception_ptr fault, Result<void> result);
}  // namespace detail

using DoneFn = std::function<void(Result<void>)>;

// Runs the task on the executor and hands its result to on_done there. An exception escaping the
// task is a panic: reported through the hook and turned into the task's failure. An aborted asio
// operation after ctx has ended is not a panic: the task fails with ctx's cause.
//
// Lambda coroutines: prefer the callable form, which keeps the lambda (and its captures) alive
// for as long as the task runs.
inline void Spawn(const Executor& executor, const Context& ctx, Task<Result<void>> task,
                  DoneFn on_done = {}) {
  boost::asio::co_spawn(
      executor, std::move(task),
      boost::asio::bind_executor(executor, [ctx, on_done = std::move(on_done)](
                                               std::exception_ptr fault, Result<void> result) {
        Result<void> finished = detail::Finish(ctx, fault, std::move(result));
        if (on_done) on_done(std::move(finished));
      }));
}

// The callable form: fn(ctx) makes the task; fn lives until the task ends.
template <typename Fn>
requires std::is_invocable_r_v<Task<Result<void>>, Fn&, const Context&> void Spawn(
    const Executor& executor, const Context& ctx, Fn fn, DoneFn on_done = {}) {
  Spawn(
      executor, ctx,
      [](Fn f, Context c) -> Task<Result<void>> { co_return co_await f(c); }(std::move(fn), ctx),
      std::move(on_done));
}

}  // namespace velmora::base
