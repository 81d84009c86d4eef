#include "tests/screenpeers/fake_launcher.h"

#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/async.h"

extern char** environ;

namespace velmora::screenpeers {

namespace asio = boost::asio;
using base::Context;
using base::Error;
using base::Fail;
using base::Result;
using base::Task;

std::string FakeHelperPath() { return VELMORA_FAKE_HELPER; }

struct FakeLauncher::State {
  std::string program;
  mutable std::mutex mu;
  std::vector<std::vector<std::string>> script;  // guarded by mu
  std::size_t starts = 0;                        // guarded by mu
  bool failNext = false;                         // guarded by mu
  std::vector<std::string> pipes;                // guarded by mu
  std::vector<int> codes;                        // guarded by mu
};

namespace {

// A started helper process; its end is watched through a pidfd on the io_context.
class child final : public media::Process, public media::HelperPID, public media::Swapper {
 public:
  child(pid_t pid, const base::Executor& ex)
      : pid_(pid), done_(Context::Background(ex).WithCancel()) {}
  ~child() override { Kill(); }

  Context Done() const override { return done_; }
  void Kill() override {
    if (!reaped_.load()) ::kill(pid_, SIGKILL);
  }
  uint32_t PID() const override { return static_cast<uint32_t>(pid_); }
  bool Swap() const override {
    const int code = code_.load();
    return code == 20 || code == 21;
  }

  // Waits for the end, reaps the process and raises Done.
  Task<void> watch(std::shared_ptr<FakeLauncher::State> s) {
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (fd >= 0) {
      const auto executor = co_await asio::this_coro::executor;
      asio::posix::stream_descriptor pidfd(executor, fd);
      (void)co_await pidfd.async_wait(asio::posix::stream_descriptor::wait_read,
                                      asio::as_tuple(asio::use_awaitable));
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    code_.store(code);
    reaped_.store(true);
    {
      const std::lock_guard lock(s->mu);
      s->codes.push_back(code);
    }
    done_.Cancel();
  }

 private:
  const pid_t pid_;
  const Context done_;
  std::atomic<int> code_{-1};
  std::atomic<bool> reaped_{false};
};

}  // namespace

FakeLauncher::FakeLauncher(std::string program) : s_(std::make_shared<State>()) {
  s_->program = std::move(program);
}

void FakeLauncher::Script(std::vector<std::vector<std::string>> perStart) {
  const std::lock_guard lock(s_->mu);
  s_->script = std::move(perStart);
}

void FakeLauncher::FailNext() {
  const std::lock_guard lock(s_->mu);
  s_->failNext = true;
}

std::vector<std::string> FakeLauncher::Pipes() const {
  const std::lock_guard lock(s_->mu);
  return s_->pipes;
}

std::vector<int> FakeLauncher::ExitCodes() const {
  const std::lock_guard lock(s_->mu);
  return s_->codes;
}

media::Launcher FakeLauncher::Launcher() {
  return [s = s_](Context, std::string pipe) -> Task<Result<std::shared_ptr<media::Process>>> {
    std::vector<std::string> args{s->program, "--connect", pipe, "--desktop", "default"};
    {
      const std::lock_guard lock(s->mu);
      s->pipes.push_back(pipe);
      if (s->failNext) {
        s->failNext = false;
        co_return Fail(Error::Wrap("the launcher refused", media::ErrNoScreenHelper));
      }
      if (!s->script.empty()) {
        const auto& extra = s->script[std::min(s->starts, s->script.size() - 1)];
        args.insert(args.end(), extra.begin(), extra.end());
      }
      ++s->starts;
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int err =
            ::posix_spawn(&pid, s->program.c_str(), nullptr, nullptr, argv.data(), environ);
        err != 0) {
      co_return Fail(Error::Wrap("spawn the helper", media::ErrNoScreenHelper));
    }
    const auto executor = co_await asio::this_coro::executor;
    auto proc = std::make_shared<child>(pid, executor);
    base::Spawn(executor, Context::Background(executor),
                [proc, s](const Context&) -> Task<Result<void>> {
                  co_await proc->watch(s);
                  co_return Result<void>{};
                });
    co_return proc;
  };
}

}  // namespace velmora::screenpeers
