#include "internal/screenlauncher/helper_posix.h"

#include <fcntl.h>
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
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "internal/base/async.h"
#include "internal/base/fd_posix.h"
#include "internal/screenlauncher/start.h"

namespace velmora::screenlauncher {
namespace {

namespace asio = boost::asio;
using base::Fd;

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
                               const char* dir, int output, int input, int error_pipe,
                               pid_t parent) {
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
  ::execve(spec.path.c_str(), argv, envp);
  ChildFail(error_pipe, kCreate);
}

}  // namespace

struct Helper::Process {
  Process(const base::Executor& executor, pid_t process_pid, Fd pidfd)
      : pid(process_pid),
        watch(executor, pidfd.Release()),
        exited(base::Context::Background(executor).WithCancel()) {}
  ~Process() { Reap(); }

  // Ends every process of the job.
  void TerminateJob() {
    killed = true;
    ::kill(-pid, SIGKILL);
  }

  // The process stays a zombie until here, so its id (and the job's) is not reused while the
  // job may still be ended.
  void Reap() {
    if (!reaped && exited.Done() && watch.is_open()) {
      siginfo_t info{};
      ::waitid(P_PIDFD, static_cast<id_t>(watch.native_handle()), &info, WEXITED | WNOHANG);
      reaped = true;
    }
  }

  pid_t pid;
  asio::posix::stream_descriptor watch;  // the pidfd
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
  for (;;) {
    boost::system::error_code ec;
    const std::size_t got = co_await output.async_read_some(
        asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    pending.append(chunk.data(), got);
    std::size_t feed = 0;
    while ((feed = pending.find('\n')) != std::string::npos) {
      std::string_view line(pending.data(), feed);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > kOutputLineMax) co_return;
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
    if (pending.size() > kOutputLineMax) co_return;
  }
}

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
  co_await process_->exited.WithTimeout(kKillWait).Wait();
}

base::Task<void> Helper::Close() {
  co_await Kill();
  // Closing the job ends whatever is left in it.
  process_->TerminateJob();
  co_await process_->exited.WithTimeout(kKillWait).Wait();
  process_->Reap();
}

Result<std::unique_ptr<Helper>> SpawnHelper(const base::Executor& executor, const ProcessSpec& spec,
                                            const log::Logger& log) {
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
                 error_write->Get(), parent);
  }
  output_write->Reset();
  error_write->Reset();
  input->Reset();

  ChildFailure failure{};
  ssize_t got = 0;
  do {
    got = ::read(error_read->Get(), &failure, sizeof failure);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    ::waitpid(pid, nullptr, 0);
    const base::Error cause(std::strerror(failure.err));
    if (failure.step == kJob) return base::Fail("job: {}", cause);
    return base::Fail("CreateProcessAsUser: {}", cause);
  }

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.Get() < 0) {
    const base::Error cause(std::strerror(errno));
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return base::Fail("job: {}", cause);
  }
  auto process = std::make_shared<Helper::Process>(executor, pid, std::move(pidfd));
  asio::co_spawn(executor, WaitForExit(process), asio::detached);
  asio::co_spawn(executor,
                 ReadOutput(asio::posix::stream_descriptor(executor, output_read->Release()),
                            static_cast<std::uint32_t>(pid), log),
                 asio::detached);
  return std::make_unique<Helper>(static_cast<std::uint32_t>(pid), std::move(process));
}

}  // namespace velmora::screenlauncher
