#include "internal/base/context.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "internal/base/async_timer.h"

namespace velmora::base {

namespace asio = boost::asio;

namespace {

using Callback = detail::Once;
using Timer = asio::steady_timer;

}  // namespace

struct Context::State {
  explicit State(Executor ex) : executor(std::move(ex)) {}
  ~State();

  void CancelWith(const Error& cause);
  void AddChild(const std::shared_ptr<State>& child);
  void RemoveChild(uint64_t id);
  void ArmDeadline(const std::shared_ptr<State>& self, TimePoint when, Error cause);

  const Executor executor;
  std::shared_ptr<State> parent;  // children keep their parent alive, never the other way round
  uint64_t id_in_parent = 0;
  std::optional<TimePoint> deadline;

  std::atomic<bool> done{false};
  std::mutex mu;
  std::optional<Error> cause;                               // guarded by mu
  uint64_t next_id = 1;                                     // guarded by mu
  std::map<uint64_t, std::weak_ptr<State>> children;        // guarded by mu
  std::map<uint64_t, std::shared_ptr<Callback>> callbacks;  // guarded by mu
  std::weak_ptr<detail::OneShotTimer> timer;                // guarded by mu
};

Context::State::~State() {
  detail::StopOneShot(timer);
  if (parent) parent->RemoveChild(id_in_parent);
}

void Context::State::CancelWith(const Error& why) {
  std::map<uint64_t, std::weak_ptr<State>> ended_children;
  std::map<uint64_t, std::shared_ptr<Callback>> ended_callbacks;
  std::weak_ptr<detail::OneShotTimer> ended_timer;
  {
    const std::lock_guard lock(mu);
    if (cause) return;
    cause = why;
    done.store(true, std::memory_order_release);
    ended_children.swap(children);
    ended_callbacks.swap(callbacks);
    ended_timer.swap(timer);
  }
  for (const auto& [id, weak] : ended_children) {
    if (const auto child = weak.lock()) child->CancelWith(why);
  }
  for (const auto& [id, callback] : ended_callbacks) {
    asio::post(executor, [callback] { callback->Run(); });
  }
  detail::StopOneShot(ended_timer);
  if (parent) parent->RemoveChild(id_in_parent);
}

void Context::State::AddChild(const std::shared_ptr<State>& child) {
  std::optional<Error> ended;
  {
    const std::lock_guard lock(mu);
    if (!cause) {
      // Set under the parent's lock: a cancel from another thread reads it after taking that lock.
      child->id_in_parent = next_id++;
      children.emplace(child->id_in_parent, child);
      return;
    }
    ended = cause;
  }
  child->CancelWith(*ended);
}

void Context::State::RemoveChild(uint64_t id) {
  if (id == 0) return;
  const std::lock_guard lock(mu);
  children.erase(id);
}

void Context::State::ArmDeadline(const std::shared_ptr<State>& self, TimePoint when, Error why) {
  const std::weak_ptr<State> weak_self = self;
  auto armed = detail::StartOneShot(executor, when, [weak_self, why = std::move(why)] {
    if (const auto state = weak_self.lock()) state->CancelWith(why);
  });
  bool ended = false;
  {
    const std::lock_guard lock(mu);
    ended = cause.has_value();
    if (!ended) timer = armed;
  }
  if (ended) detail::StopOneShot(armed);
}

Context Context::Background(Executor executor) {
  return Context(std::make_shared<State>(std::move(executor)));
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>(state_->executor);
  child->parent = state_;
  child->deadline = state_->deadline;
  state_->AddChild(child);
  return Context(std::move(child));
}

Context Context::WithDeadline(TimePoint deadline, Error cause) const {
  if (state_->deadline && *state_->deadline <= deadline) return WithCancel();
  Context child = WithCancel();
  child.state_->deadline = deadline;
  if (deadline <= std::chrono::steady_clock::now()) {
    child.Cancel(std::move(cause));
  } else {
    child.state_->ArmDeadline(child.state_, deadline, std::move(cause));
  }
  return child;
}

Context Context::WithTimeout(Duration timeout, Error cause) const {
  return WithDeadline(std::chrono::steady_clock::now() + timeout, std::move(cause));
}

void Context::Cancel(Error cause) const { state_->CancelWith(cause); }

bool Context::Done() const { return state_->done.load(std::memory_order_acquire); }

std::optional<Error> Context::Cause() const {
  const std::lock_guard lock(state_->mu);
  return state_->cause;
}

std::optional<Context::TimePoint> Context::Deadline() const { return state_->deadline; }

Executor Context::GetExecutor() const { return state_->executor; }

Task<void> Context::Wait() const {
  if (Done()) co_return;
  // A timer that never expires on its own: a cancellable operation for `||` and for cancel().
  auto wake = std::make_shared<Timer>(co_await asio::this_coro::executor, Timer::time_point::max());
  const Registration registration = OnDone([wake] { wake->cancel(); });
  boost::system::error_code ec;
  co_await wake->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

struct Context::Registration::Impl {
  std::shared_ptr<State> state;  // a registered callback keeps its context able to fire
  uint64_t id = 0;
  std::shared_ptr<Callback> callback;

  ~Impl() {
    callback->Revoke();
    const std::lock_guard lock(state->mu);
    state->callbacks.erase(id);
  }
};

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  impl_ = std::move(other.impl_);
  return *this;
}

Context::Registration::~Registration() = default;

Context::Registration Context::OnDone(std::function<void()> fn) const {
  auto callback = std::make_shared<Callback>(std::move(fn));
  auto impl = std::make_shared<Registration::Impl>();
  impl->state = state_;
  impl->callback = callback;
  bool ended = false;
  {
    const std::lock_guard lock(state_->mu);
    if (state_->cause) {
      ended = true;
    } else {
      impl->id = state_->next_id++;
      state_->callbacks.emplace(impl->id, callback);
    }
  }
  if (ended) asio::post(state_->executor, [callback] { callback->Run(); });
  Registration registration;
  registration.impl_ = std::move(impl);
  return registration;
}

}  // namespace velmora::base
