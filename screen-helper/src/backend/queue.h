// The two queues between the session thread and the capture thread: unbounded, first in first
// out, any number of senders and one receiver. A send never waits; a value sent after the receiver
// is gone is dropped. The receiver learns that every sender is gone, so a capture thread ends when
// the session drops its end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::helper::backend {

namespace detail {
template <typename T>
struct QueueState {
  std::mutex mu;
  std::condition_variable ready;
  std::deque<T> values;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace detail

template <typename T>
class Receiver;

// A sending end. Copies are further senders of the same queue; the last one destroyed closes the
// queue for the receiver. Any thread may send.
template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { Release(); }

  // Queues the value; false when the receiver is gone (the value is dropped) or this end is empty.
  bool Send(T value) const {
    if (!state_) return false;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return false;
      state_->values.push_back(std::move(value));
    }
    state_->ready.notify_one();
    return true;
  }

  // Queues the value, then lets trim reshape the values waiting (the one just sent is at the
  // back) under the queue's lock; gives what trim gives, or nothing when the value was dropped
  // (the receiver is gone or this end is empty).
  template <typename Trim>
  std::optional<std::invoke_result_t<Trim, std::deque<T>&>> SendAndTrim(T value, Trim trim) const {
    if (!state_) return std::nullopt;
    std::optional<std::invoke_result_t<Trim, std::deque<T>&>> trimmed;
    {
      std::lock_guard lock(state_->mu);
      if (!state_->receiver_alive) return std::nullopt;
      state_->values.push_back(std::move(value));
      trimmed = trim(state_->values);
    }
    state_->ready.notify_one();
    return trimmed;
  }

  explicit operator bool() const { return state_ != nullptr; }

  // Gives up this end at once, as destruction would.
  void Release() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> MakeQueue();
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::QueueState<T>> state_;
};

// What a receive gives when no value is taken.
enum class QueueEmpty {
  kTimedOut,  // nothing arrived in time; senders remain
  kClosed,    // nothing is left and every sender is gone: nothing will ever arrive
};

// The receiving end; one thread receives. Destroying it makes every later send fail.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      Close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { Close(); }

  // The oldest value, without waiting.
  std::optional<T> TryReceive() {
    std::lock_guard lock(state_->mu);
    return PopLocked();
  }

  // The oldest value, waiting until the deadline at most; a deadline already passed polls once.
  // Queued values are handed out before the closed state is reported.
  template <typename Clock, typename Duration>
  std::expected<T, QueueEmpty> ReceiveUntil(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(state_->mu);
    state_->ready.wait_until(lock, deadline,
                             [&] { return !state_->values.empty() || state_->senders == 0; });
    std::optional<T> value = PopLocked();
    if (value) return std::move(*value);
    return std::unexpected(state_->senders == 0 ? QueueEmpty::kClosed : QueueEmpty::kTimedOut);
  }

  // Whether every sender is gone (values may still wait).
  bool SendersGone() const {
    std::lock_guard lock(state_->mu);
    return state_->senders == 0;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  template <typename U>
  friend std::pair<Sender<U>, Receiver<U>> MakeQueue();
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {}

  std::optional<T> PopLocked() {
    if (state_->values.empty()) return std::nullopt;
    std::optional<T> value(std::move(state_->values.front()));
    state_->values.pop_front();
    return value;
  }

  void Close() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_alive = false;
      dropped.swap(state_->values);
    }
    state_.reset();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
};

// A new queue with one sender and its receiver.
template <typename T>
std::pair<Sender<T>, Receiver<T>> MakeQueue() {
  auto state = std::make_shared<detail::QueueState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace velmora::helper::backend
