#include "internal/screenlauncher/helper_posix.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/async.h"
#include "internal/base/fd_posix.h"
#include "internal/screenlauncher/job_posix.h"
#include "internal/screenlauncher/start.h"

namespace velmora::screenlauncher {
namespace {

namespace asio = boost::asio;
using base::Fd;

// The new process's name until exec gives it the program's: only the process itself or an exec
// can change it, so while it stands the process has not run the program.
constexpr char kSpawning[] = "velmora-spawn";

// Moves a descriptor above the standard ones, close-on-exec, so the child's dup2 onto 0..2
// never meets it there.
Result<Fd> High(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return base::Fail(base::Error(std::strerror(err)));
  return Fd(moved);
}

// What the child reports through its error pipe when a step before exec fails.
struct ChildFailure {
  int step;
  int err;
};
enum Step : int { kJob = 1, kCreate = 2 };

[[noreturn]] void ChildFail(int pipe, Step step) {
  const ChildFailure failure{step, errno};
  (void)!::write(pipe, &failure, sizeof failure);
  ::_exit(127);
}

// Runs in the child between fork and exec: only calls that are safe there.
[[noreturn]] void BecomeHelper(const ProcessSpec& spec, char* const* argv, char* const* envp,
                               const char* dir, int output, int input, int error_pipe, int job,
                               pid_t parent) {
  ::prctl(PR_SET_NAME, kSpawning, 0, 0, 0);
  // Into the job before anything else: from here on it holds the process and all it starts.
  if (::write(job, "0", 1) != 1) ChildFail(error_pipe, kJob);
  if (::setsid() < 0) ChildFail(error_pipe, kJob);
  if (::dup2(input, 0) < 0 || ::dup2(output, 1) < 0 || ::dup2(output, 2) < 0) {
    ChildFail(error_pipe, kCreate);
  }
  // The one handle it inherits is its output.
  ::close_range(3, static_cast<unsigned>(error_pipe) - 1, 0);
  ::close_range(static_cast<unsigned>(error_pipe) + 1, ~0U, 0);
  sigset_t all;
  ::sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);

  if (::setgroups(spec.groups.size(), spec.groups.data()) != 0) ChildFail(error_pipe, kCreate);
  if (::setresgid(spec.gid, spec.gid, spec.gid) != 0) ChildFail(error_pipe, kCreate);
  std::uint64_t keep = 0;
  for (int capability : spec.capabilities) keep |= std::uint64_t{1} << capability;
  for (int capability = 0; capability < 64; ++capability) {
    if ((keep >> capability & 1U) == 0) ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
  }
  // The bounding set and the secure bits take CAP_SETPCAP, which the launcher has given up:
  // where they cannot be set, the empty sets and no_new_privs below still keep exec from
  // granting any capability, also to uid 0.
  ::prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED | SECBIT_KEEP_CAPS_LOCKED, 0, 0,
          0);
  if (::setresuid(spec.uid, spec.uid, spec.uid) != 0) ChildFail(error_pipe, kCreate);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].permitted = data[0].effective = static_cast<std::uint32_t>(keep);
  data[1].permitted = data[1].effective = static_cast<std::uint32_t>(keep >> 32);
  if (::syscall(SYS_capset, &header, data) != 0) ChildFail(error_pipe, kCreate);
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ChildFail(error_pipe, kCreate);
  // Set after the ids changed, which clear it: the helper ends when the launcher does.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) ChildFail(error_pipe, kCreate);
  if (::getppid() != parent) ::_exit(1);
  if (::chdir(dir) != 0) ChildFail(error_pipe, kCreate);
  if (spec.raise_before_exec != 0) ::raise(spec.raise_before_exec);
  ::execve(spec.path.c_str(), argv, envp);
  ChildFail(error_pipe, kCreate);
}

// The process's name from its stat line, none when it cannot be read.
std::optional<std::string> NameOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  std::getline(in, stat);
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  return stat.substr(open + 1, close - open - 1);
}

// Whether the process has ended; it stays unreaped.
bool Ended(int pidfd) {
  siginfo_t info{};
  return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid != 0;
}

base::Task<void> WaitReadable(asio::posix::stream_descriptor& fd, std::chrono::milliseconds limit) {
  const base::Executor executor = co_await asio::this_coro::executor;
  const base::Context bounded = base::Context::Background(executor).WithTimeout(limit);
  auto wait = [&fd]() -> base::Task<boost::system::error_code> {
    boost::system::error_code ec;
    co_await fd.async_wait(asio::posix::descriptor_base::wait_read,
                           asio::redirect_error(asio::use_awaitable, ec));
    co_return ec;
  };
  auto waiting = wait();
  (void)co_await base::Until(bounded, std::move(waiting));
}

}  // namespace

struct Helper::Process {
  Process(const base::Executor& executor, pid_t process_pid, Fd pidfd, Job process_job)
      : pid(process_pid),
        watch(executor, pidfd.Release()),
        job(std::move(process_job)),
        exited(base::Context::Background(executor).WithCancel()) {}
  ~Process() { Reap(); }

  // Ends every process of the job.
  void TerminateJob() {
    killed = true;
    job.Kill();
  }

  // The process stays a zombie until here, so its id is not reused while it may still be named.
  void Reap() {
    if (!reaped && exited.Done() && watch.is_open()) {
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(watch.native_handle()), &info, WEXITED | WNOHANG);
      reaped = true;
    }
  }

  pid_t pid;
  asio::posix::stream_descriptor watch;  // the pidfd
  Job job;
  base::Context exited;
  std::optional<std::uint32_t> code;
  bool killed = false;
  bool reaped = false;
};

namespace {

base::Task<void> WaitForExit(std::shared_ptr<Helper::Process> process) {
  boost::system::error_code ec;
  co_await process->watch.async_wait(asio::posix::descriptor_base::wait_read,
                                     asio::redirect_error(asio::use_awaitable, ec));
  siginfo_t info{};
  if (::waitid(P_PIDFD, static_cast<id_t>(process->watch.native_handle()), &info,
               WEXITED | WNOWAIT) == 0) {
    if (info.si_code == CLD_EXITED) {
      process->code = static_cast<std::uint32_t>(info.si_status);
    } else if (process->killed && info.si_status == SIGKILL) {
      process->code = kKilledCode;
    } else {
      process->code = 128U + static_cast<std::uint32_t>(info.si_status);
    }
  }
  process->exited.Cancel();
}

base::Task<void> ReadOutput(asio::posix::stream_descriptor output, std::uint32_t pid,
                            log::Logger log) {
  std::string pending;
  std::array<char, 8192> chunk{};
  int n = 0;
  bool copying = true;
  for (;;) {
    boost::system::error_code ec;
    const std::size_t got = co_await output.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // Past a line that was too long the output is only drained.
    if (!copying) continue;
    pending.append(chunk.data(), got);
    std::size_t feed = 0;
    while ((feed = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), feed);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > kOutputLineMax) break;
      switch (HelperLine(++n)) {
        case LineFate::kLogged:
          log.Info("screen.helper.output", {{"pid", pid}, {"line", line}});
          break;
        case LineFate::kCapped:
          log.Info("screen.helper.output_capped", {{"pid", pid}, {"lines", kOutputLines}});
          break;
        case LineFate::kDropped:
          break;
      }
      pending.erase(0, feed + 1);
    }
    const std::size_t unfinished = feed == std::string::npos ? pending.size() : feed;
    if (unfinished > kOutputLineMax) {
      copying = false;
      pending = std::string();
    }
  }
}

// A process forked and on its way to exec, with what the launcher keeps of it.
class PosixSpawned final : public Spawned {
 public:
  PosixSpawned(pid_t pid, Fd pidfd, Fd report, Fd output, Job job)
      : pid_(pid),
        pidfd_(std::move(pidfd)),
        report_(std::move(report)),
        output_(std::move(output)),
        job_(std::move(job)) {}

  // Unless handed over: the job ends the process (Job's destructor); it is reaped when it has
  // ended by then.
  ~PosixSpawned() override {
    if (pidfd_.Get() < 0) return;
    job_.Kill();
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(pidfd_.Get()), &info, WEXITED | WNOHANG);
  }

  base::Task<base::Result<std::unique_ptr<Helper>>> Running(std::chrono::milliseconds wait,
                                                            log::Logger log) override {
    const base::Executor executor = co_await asio::this_coro::executor;
    const base::Context bounded = base::Context::Background(executor).WithTimeout(wait);
    auto checking = Ran(executor, bounded, wait);
    auto ran = co_await std::move(checking);
    if (!ran) {
      auto abandoning = Abandon(executor);
      co_await std::move(abandoning);
      co_return base::Fail(ran.error());
    }
    auto process =
        std::make_shared<Helper::Process>(executor, pid_, std::move(pidfd_), std::move(job_));
    asio::co_spawn(executor, WaitForExit(process), asio::detached);
    asio::co_spawn(executor,
                   ReadOutput(asio::posix::stream_descriptor(executor, output_.Release()),
                              static_cast<std::uint32_t>(pid_), std::move(log)),
                   asio::detached);
    co_return std::make_unique<Helper>(static_cast<std::uint32_t>(pid_), std::move(process));
  }

 private:
  // Whether the process has run the program: its error pipe closes at exec (close-on-exec) but
  // also when it dies, and the name tells the two apart.
  base::Task<base::Result<void>> Ran(const base::Executor& executor, const base::Context& bounded,
                                     std::chrono::milliseconds wait) {
    asio::posix::stream_descriptor report(executor, report_.Release());
    ChildFailure failure{};
    auto* bytes = reinterpret_cast<char*>(&failure);
    std::size_t got = 0;
    const auto expired = [&] {
      return base::Errorf("CreateProcessAsUser: the process did not run the helper within {}",
                          wait);
    };
    for (;;) {
      auto read = [&]() -> base::Task<std::size_t> {
        boost::system::error_code ec;
        const std::size_t n =
            co_await report.async_read_some(asio::buffer(bytes + got, sizeof failure - got),
                                            asio::redirect_error(asio::use_awaitable, ec));
        co_return ec ? 0 : n;
      };
      auto reading = read();
      auto n = co_await base::Until(bounded, std::move(reading));
      if (!n) co_return base::Fail(expired());
      if (*n == 0) break;
      got += *n;
      if (got == sizeof failure) break;
    }
    if (got == sizeof failure) {
      const base::Error cause(std::strerror(failure.err));
      if (failure.step == kJob) co_return base::Fail("job: {}", cause);
      co_return base::Fail("CreateProcessAsUser: {}", cause);
    }
    for (;;) {
      // Whether it ended is looked at before its name: a helper that runs and exits at once
      // would otherwise be seen under the old name, then ended, and taken for one that never ran.
      const bool ended = Ended(pidfd_.Get());
      const auto name = NameOf(pid_);
      if (!name || *name != kSpawning) co_return base::Result<void>();
      if (ended) {
        co_return base::Fail(
            base::Error("CreateProcessAsUser: the process ended before it ran the helper"));
      }
      // Exec closes the pipe a moment before it renames the process.
      auto pause = base::Sleep(bounded, std::chrono::milliseconds(2));
      auto slept = co_await std::move(pause);
      if (!slept) co_return base::Fail(expired());
    }
  }

  // Ends the process with its job and reaps it, without blocking the thread.
  base::Task<void> Abandon(const base::Executor& executor) {
    job_.Kill();
    asio::posix::stream_descriptor watch(executor, pidfd_.Release());
    co_await WaitReadable(watch, kKillWait);
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(watch.native_handle()), &info, WEXITED | WNOHANG);
    job_.Remove();
  }

  pid_t pid_;
  Fd pidfd_;
  Fd report_;
  Fd output_;
  Job job_;
};

}  // namespace

Helper::Helper(std::uint32_t pid, std::shared_ptr<Process> process)
    : pid_(pid), process_(std::move(process)) {}

Helper::~Helper() = default;

bool Helper::Gone() const { return process_->exited.Done(); }

base::Task<void> Helper::Exited() const { return process_->exited.Wait(); }

std::optional<std::uint32_t> Helper::ExitCode() const {
  if (!Gone()) return std::nullopt;
  return process_->code;
}

base::Task<void> Helper::Kill() {
  if (killed_) co_return;
  killed_ = true;
  if (!Gone()) process_->TerminateJob();
  const base::Context waited = process_->exited.WithTimeout(kKillWait);
  co_await waited.Wait();
}

base::Task<void> Helper::Close() {
  co_await Kill();
  // Closing the job ends whatever is left in it.
  process_->TerminateJob();
  const base::Context waited = process_->exited.WithTimeout(kKillWait);
  co_await waited.Wait();
  process_->Reap();
  // The job goes once what was left in it has gone too.
  const base::Executor executor = co_await asio::this_coro::executor;
  const base::Context bounded = base::Context::Background(executor).WithTimeout(kKillWait);
  while (!process_->job.Remove()) {
    auto pause = base::Sleep(bounded, std::chrono::milliseconds(10));
    if (!co_await std::move(pause)) break;
  }
}

Result<std::unique_ptr<Spawned>> SpawnHelper(const ProcessSpec& spec) {
  auto job = Job::Make();
  if (!job) return base::Fail("job: {}", job.error());
  int output_ends[2];
  if (::pipe2(output_ends, O_CLOEXEC) != 0) {
    return base::Fail("output pipe: {}", base::Error(std::strerror(errno)));
  }
  auto output_read = High(output_ends[0]);
  auto output_write = High(output_ends[1]);
  int error_ends[2];
  if (!output_read || !output_write || ::pipe2(error_ends, O_CLOEXEC) != 0) {
    return base::Fail("output pipe: {}", base::Error(std::strerror(errno)));
  }
  auto error_read = High(error_ends[0]);
  auto error_write = High(error_ends[1]);
  auto input = High(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!error_read || !error_write || !input) {
    return base::Fail("CreateProcessAsUser: {}", base::Error("no descriptors left"));
  }

  std::vector<std::string> arg_texts{spec.path};
  arg_texts.insert(arg_texts.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (std::string& arg : arg_texts) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_texts = spec.env;
  std::vector<char*> envp;
  for (std::string& entry : env_texts) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string dir = std::filesystem::path(spec.path).parent_path().string();

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return base::Fail("CreateProcessAsUser: {}", base::Error(std::strerror(errno)));
  if (pid == 0) {
    BecomeHelper(spec, argv.data(), envp.data(), dir.c_str(), output_write->Get(), input->Get(),
                 error_write->Get(), job->Joiner(), parent);
  }
  output_write->Reset();
  error_write->Reset();
  input->Reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.Get() < 0) {
    const base::Error cause(std::strerror(errno));
    job->Kill();
    ::waitpid(pid, nullptr, 0);
    return base::Fail("job: {}", cause);
  }
  return std::unique_ptr<Spawned>(std::make_unique<PosixSpawned>(
      pid, std::move(pidfd), std::move(*error_read), std::move(*output_read), std::move(*job)));
}

}  // namespace velmora::screenlauncher
