#include "internal/screenlauncher/worker.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/screenlauncher/privileges.h"

namespace velmora::screenlauncher {
namespace {

class Worker {
 public:
  Worker() {
    // Never joined: the thread ends with the process (see the header).
    std::thread([this] { Loop(); }).detach();
  }

  void Post(std::function<void()> job) {
    {
      const std::lock_guard lock(mu_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  [[noreturn]] void Loop() {
    HoldJobsOnThisThread();
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

void PostToWorker(std::function<void()> job) {
  // Made on first use and never destroyed: the thread may run while the process exits.
  static Worker* const worker = new Worker();
  worker->Post(std::move(job));
}

}  // namespace velmora::screenlauncher
