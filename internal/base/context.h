// Cancellation for tasks on the io_context: a cause, a parent and a deadline.
//
// A Context is a cheap, copyable handle to shared state. Cancelling a parent cancels every child
// with the same cause; the first cause wins. Cancel() may be called from any thread; callbacks
// registered with OnDone() always run on the context's executor. Tasks, and the executor behind
// every context, run on the one io_context thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "internal/base/error.h"

namespace velmora::base {

using Executor = boost::asio::any_io_executor;
template <typename T = void>
using Task = boost::asio::awaitable<T>;

inline const Error ErrCanceled("context canceled");
inline const Error ErrDeadlineExceeded("context deadline exceeded");

class Context {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // A root context that ends only when cancelled.
  static Context Background(Executor executor);

  // A child that ends with its parent or by its own Cancel().
  Context WithCancel() const;
  // A child that also ends at the deadline, with the given cause.
  Context WithDeadline(TimePoint deadline, Error cause = ErrDeadlineExceeded) const;
  Context WithTimeout(Duration timeout, Error cause = ErrDeadlineExceeded) const;

  // Ends this context and its children; later calls change nothing.
  void Cancel(Error cause = ErrCanceled) const;

  bool Done() const;
  // The cause it ended with, none while it runs.
  std::optional<Error> Cause() const;
  std::optional<TimePoint> Deadline() const;
  Executor GetExecutor() const;

  // Completes once the context has ended (at once when it has).
  Task<void> Wait() const;

  // Unregisters on destruction, so a callback never outlives what it touches.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::shared_ptr<Impl> impl_;
  };
  // Runs fn once on the executor when the context ends (posted at once if it has ended).
  [[nodiscard]] Registration OnDone(std::function<void()> fn) const;

  struct State;  // defined in context.cpp

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace velmora::base
