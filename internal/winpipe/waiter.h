// The cancellation point shared by the operations of one listener or connection, and the turn
// that lets one reader (or one writer) in at a time. Private to the module.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "internal/base/async.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace velmora::winpipe::detail {

// Counts the operations in progress and ends them at Close. Blocking operations are waited
// for; coroutine waits are ended through the contexts they register, and the handle is released
// once the last operation of either kind has ended. Thread-safe.
class Waiter {
 public:
  // An operation in progress, from Begin to its destruction.
  class Op {
   public:
    Op(Op&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), blocking_(other.blocking_) {}
    Op& operator=(Op&&) = delete;
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    ~Op();

   private:
    friend class Waiter;
    Op(Waiter* owner, bool blocking) : owner_(owner), blocking_(blocking) {}
    Waiter* owner_;
    bool blocking_;
  };

  // A coroutine's wait, ended with ErrClosed by Close; unregisters on destruction.
  class Watch {
   public:
    Watch(Watch&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), id_(other.id_) {}
    Watch& operator=(Watch&&) = delete;
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;
    ~Watch();

   private:
    friend class Waiter;
    Watch(Waiter* owner, std::uint64_t id) : owner_(owner), id_(id) {}
    Waiter* owner_;
    std::uint64_t id_;
  };

  // ErrClosed once closed.
  base::Result<Op> Begin(bool blocking);
  base::Result<Watch> Register(const base::Context& wait);
  bool Closed() const;

  // Only the first call acts: marks the waiter closed, ends the registered waits, calls wake
  // (which must end the blocking waits promptly), waits for the blocking operations, and calls
  // release now or when the last coroutine operation ends.
  void Close(const std::function<void()>& wake, std::function<void()> release);

 private:
  void End(bool blocking);
  void Unregister(std::uint64_t id);

  mutable std::mutex mu_;
  std::condition_variable idle_;
  bool closed_ = false;
  int blocking_ = 0;
  int coroutines_ = 0;
  std::uint64_t next_id_ = 0;
  std::map<std::uint64_t, base::Context> waits_;
  std::function<void()> release_;
};

// Admits one holder at a time, from plain threads and from tasks.
class Turn {
 public:
  void Lock();
  // Fails with the context's cause when it ends first.
  base::Task<base::Result<void>> Lock(const base::Context& ctx);
  void Unlock();

 private:
  std::mutex mu_;
  std::condition_variable released_;
  base::Signal released_for_tasks_;
  bool busy_ = false;
};

// Holds a turn until destroyed.
class TurnHeld {
 public:
  explicit TurnHeld(Turn& turn) : turn_(&turn) {}
  TurnHeld(TurnHeld&& other) noexcept : turn_(std::exchange(other.turn_, nullptr)) {}
  TurnHeld& operator=(TurnHeld&&) = delete;
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;
  ~TurnHeld() {
    if (turn_ != nullptr) turn_->Unlock();
  }

 private:
  Turn* turn_;
};

}  // namespace velmora::winpipe::detail
