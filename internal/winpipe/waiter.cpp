#include "internal/winpipe/waiter.h"

#include "internal/winpipe/pipe.h"

namespace velmora::winpipe::detail {

Waiter::Op::~Op() {
  if (owner_ != nullptr) owner_->End(blocking_);
}

Waiter::Watch::~Watch() {
  if (owner_ != nullptr) owner_->Unregister(id_);
}

base::Result<Waiter::Op> Waiter::Begin(bool blocking) {
  const std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  ++(blocking ? blocking_ : coroutines_);
  return Op(this, blocking);
}

base::Result<Waiter::Watch> Waiter::Register(const base::Context& wait) {
  const std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrClosed);
  const std::uint64_t id = next_id_++;
  waits_.emplace(id, wait);
  return Watch(this, id);
}

bool Waiter::Closed() const {
  const std::lock_guard lock(mu_);
  return closed_;
}

void Waiter::Close(const std::function<void()>& wake, std::function<void()> release) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (const auto& [id, wait] : waits_) wait.Cancel(ErrClosed);
  wake();
  idle_.wait(lock, [this] { return blocking_ == 0; });
  if (coroutines_ == 0) {
    lock.unlock();
    release();
  } else {
    release_ = std::move(release);
  }
}

void Waiter::End(bool blocking) {
  std::function<void()> release;
  {
    const std::lock_guard lock(mu_);
    --(blocking ? blocking_ : coroutines_);
    if (blocking) idle_.notify_all();
    if (closed_ && blocking_ == 0 && coroutines_ == 0) release = std::move(release_);
  }
  if (release) release();
}

void Waiter::Unregister(std::uint64_t id) {
  const std::lock_guard lock(mu_);
  waits_.erase(id);
}

void Turn::Lock() {
  std::unique_lock lock(mu_);
  released_.wait(lock, [this] { return !busy_; });
  busy_ = true;
}

base::Task<base::Result<void>> Turn::Lock(const base::Context& ctx) {
  for (;;) {
    {
      const std::lock_guard lock(mu_);
      if (ctx.Done()) co_return base::Fail(*ctx.Cause());
      if (!busy_) {
        busy_ = true;
        co_return base::Result<void>();
      }
    }
    // A release between the check and this wait leaves its notification pending.
    const base::Result<void> woken = co_await released_for_tasks_.Wait(ctx);
    if (!woken) co_return base::Fail(woken.error());
  }
}

void Turn::Unlock() {
  {
    const std::lock_guard lock(mu_);
    busy_ = false;
  }
  released_.notify_one();
  released_for_tasks_.Notify();
}

}  // namespace velmora::winpipe::detail
