#include "internal/base/async.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <stdexcept>
#include <string>

namespace velmora::base {

namespace asio = boost::asio;

namespace {

// Private causes: they end only the internal wake contexts, never a caller's.
const Error ErrWoken("woken");
const Error ErrSlept("slept");

struct PanicHookSlot {
  std::mutex mu;
  PanicHook hook;
};

PanicHookSlot& HookSlot() {
  static PanicHookSlot slot;
  return slot;
}

}  // namespace

namespace detail {

Waiters::Ticket Waiters::Add(const Context& ctx) {
  Context wake = ctx.WithCancel();
  const std::lock_guard lock(mu_);
  const uint64_t id = next_id_++;
  waiting_.emplace(id, wake);
  return Ticket(this, id, std::move(wake));
}

void Waiters::WakeAll() {
  std::map<uint64_t, Context> woken;
  {
    const std::lock_guard lock(mu_);
    woken.swap(waiting_);
  }
  for (const auto& [id, wake] : woken) wake.Cancel(ErrWoken);
}

void Waiters::Remove(uint64_t id) {
  const std::lock_guard lock(mu_);
  waiting_.erase(id);
}

Result<void> Finish(const Context& ctx, std::exception_ptr fault, Result<void> result) {
  if (!fault) return result;
  if (ctx.Done()) {
    try {
      std::rethrow_exception(fault);
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::operation_aborted) return Fail(*ctx.Cause());
    } catch (...) {
    }
  }
  Error err = PanicError(fault);
  PanicHook hook;
  {
    auto& slot = HookSlot();
    const std::lock_guard lock(slot.mu);
    hook = slot.hook;
  }
  if (hook) hook(fault, err);
  return Fail(std::move(err));
}

}  // namespace detail

Task<Result<void>> Signal::Wait(const Context& ctx) {
  auto taken = co_await queue_.Pop(ctx);
  if (!taken) co_return Fail(std::move(taken.error()));
  co_return Result<void>();
}

void WaitGroup::Add(int n) {
  bool zero = false;
  {
    const std::lock_guard lock(mu_);
    if (count_ + n < 0) throw std::logic_error("wait group count below zero");
    count_ += n;
    zero = count_ == 0;
  }
  if (zero) waiters_.WakeAll();
}

void WaitGroup::Done() { Add(-1); }

int WaitGroup::Count() const {
  const std::lock_guard lock(mu_);
  return count_;
}

Task<void> WaitGroup::Wait() {
  const Context forever = Context::Background(co_await asio::this_coro::executor);
  co_await Wait(forever);
}

Task<Result<void>> WaitGroup::Wait(const Context& ctx) {
  for (;;) {
    std::optional<detail::Waiters::Ticket> ticket;
    {
      const std::lock_guard lock(mu_);
      if (count_ == 0) co_return Result<void>();
      if (ctx.Done()) co_return Fail(*ctx.Cause());
      ticket.emplace(waiters_.Add(ctx));
    }
    co_await ticket->Wait();
  }
}

Task<Result<void>> Sleep(const Context& ctx, Clock::Duration duration) {
  SystemClock clock;
  co_return co_await Sleep(ctx, duration, clock);
}

Task<Result<void>> Sleep(const Context& ctx, Clock::Duration duration, Clock& clock) {
  if (duration <= Clock::Duration::zero()) co_return Result<void>();
  if (ctx.Done()) co_return Fail(*ctx.Cause());
  const Context wake = ctx.WithCancel();
  const Clock::Timer timer =
      clock.AfterFunc(ctx.GetExecutor(), duration, [wake] { wake.Cancel(ErrSlept); });
  co_await wake.Wait();
  // Losing an `||` race ends the wait before either context has ended.
  if (!wake.Done()) co_return Fail(ErrCanceled);
  const Error cause = *wake.Cause();
  if (Is(cause, ErrSlept)) co_return Result<void>();
  co_return Fail(cause);
}

Error PanicError(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return Error(std::string("panic: ") + e.what());
  } catch (...) {
    return Error("panic: an exception of unknown type");
  }
}

void SetPanicHook(PanicHook hook) {
  auto& slot = HookSlot();
  const std::lock_guard lock(slot.mu);
  slot.hook = std::move(hook);
}

}  // namespace velmora::base
