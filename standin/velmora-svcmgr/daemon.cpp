#include "standin/velmora-svcmgr/daemon.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/fd_posix.h"
#include "internal/base/log.h"
#include "internal/screenlauncher/job_posix.h"
#include "internal/screenlauncher/privileges_posix.h"
#include "internal/service/cmdline.h"
#include "internal/service/dispatcher.h"
#include "internal/service/manager.h"
#include "internal/service/record_posix.h"

extern char** environ;

namespace velmora::svcmgr {
namespace {

using service::ServiceStatus;
using service::record::Fields;
using service::record::Message;
using service::record::Record;
using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;
using namespace std::chrono_literals;

// The manager's own times, before scaling.
constexpr Duration kStartTime = 30s;  // for the first status of a started process
// However far time is scaled down: a process started on a loaded machine (a sanitized build, a
// test run beside hundreds of others) may take that long to report at all.
constexpr Duration kLeastStartTime = 1s;
constexpr Duration kStopWait = 20s;   // after a stop or shutdown, before the first wait hint
// The folder of one manager's service cgroups, beneath the manager's own cgroup.
constexpr std::string_view kCgroupsPrefix = "velmora-svcmgr.";
constexpr Duration kExitGrace = 5s;   // after a stopped status, for the process to end
constexpr std::size_t kMaxPacket = 64 * 1024;
constexpr std::uint32_t kErrorInternal = 1359;

void Log(const std::string& line) {
  const std::string text = "svcmgr: " + line + "\n";
  (void)!::write(STDERR_FILENO, text.data(), text.size());
}

std::string Errno(int err) { return std::strerror(err); }

struct Client {
  base::Fd socket;
  bool root = false;
};

// A started process of a service.
struct Process {
  pid_t pid = 0;
  base::Fd pidfd;
  base::Fd channel;  // the manager's end; -1 once the service closed its end
  bool reported = false;
  bool stop_asked = false;  // a stop or shutdown went to it: its end is no failure
  bool timed_out = false;   // it reported nothing within the start time
  bool busy = false;        // a control went to it and it has not reported since
  std::optional<std::uint32_t> stopped_code;
  std::optional<TimePoint> start_deadline;
  std::optional<TimePoint> kill_at;
};

struct Entry {
  Record record;
  ServiceStatus status;
  std::optional<Process> process;
  std::vector<int> start_waiters;  // clients whose Start waits for the first status
  int failures = 0;
  TimePoint last_failure{};
  std::optional<TimePoint> restart_at;
};

class Manager {
 public:
  explicit Manager(const Options& options) : scale_(options.time_scale) {}

  base::Result<void> Run() {
    if (auto taken = TakeFolders(); !taken) return taken;
    if (auto sig = BlockSignals(); !sig) return sig;
    if (auto listening = Listen(); !listening) return listening;
    TakeCgroups();
    Boot();
    Loop();
    ReleaseCgroups();
    return {};
  }

 private:
  Duration Scaled(Duration d) const {
    return std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::nano>(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) *
        scale_));
  }

  // ---- cgroups ----

  // The services' cgroups lie in a folder of this manager's own beneath its cgroup, so managers
  // that share a cgroup (tests run side by side) never share a service's cgroup, and a stop of one
  // never reaches another's processes. None where there is no cgroup2 hierarchy.
  void TakeCgroups() {
    const auto own = screenlauncher::OwnCgroup();
    if (!own) return;
    RemoveLeftovers(*own);
    // Locked while this manager runs, so another's clean-up never takes it; made again should that
    // clean-up have taken it between the make and the lock.
    for (int attempt = 0; attempt < 3; ++attempt) {
      std::uint64_t random = 0;
      if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return;
      const std::string folder = fmt::format("{}/{}{:016x}", *own, kCgroupsPrefix, random);
      if (::mkdir(folder.c_str(), 0755) != 0) {
        Log(fmt::format("no cgroups for the services: make {}: {}", folder, Errno(errno)));
        return;
      }
      base::Fd lock(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      struct stat held {};
      struct stat named {};
      if (lock.Get() < 0 || ::flock(lock.Get(), LOCK_EX | LOCK_NB) != 0 ||
          ::fstat(lock.Get(), &held) != 0 || ::stat(folder.c_str(), &named) != 0 ||
          held.st_ino != named.st_ino) {
        continue;
      }
      cgroups_ = folder;
      cgroups_lock_ = std::move(lock);
      return;
    }
  }

  // A manager that was killed leaves its folder behind, with no process in it: a folder whose
  // lock nobody holds goes, with every empty cgroup beneath it.
  static void RemoveLeftovers(const std::string& parent) {
    std::vector<std::string> left;
    if (DIR* dir = ::opendir(parent.c_str())) {
      while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with(kCgroupsPrefix)) left.push_back(parent + "/" + std::string(name));
      }
      ::closedir(dir);
    }
    for (const std::string& path : left) {
      const base::Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (folder.Get() < 0 || ::flock(folder.Get(), LOCK_EX | LOCK_NB) != 0) continue;
      std::vector<std::string> below;
      std::error_code ec;
      for (auto it = std::filesystem::recursive_directory_iterator(path, ec);
           !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) below.push_back(it->path().string());
      }
      // Deepest first: a cgroup goes only once its children have.
      for (auto it = below.rbegin(); it != below.rend(); ++it) (void)::rmdir(it->c_str());
      (void)::rmdir(path.c_str());
    }
  }

  std::string ServiceCgroup(std::string_view name) const {
    return fmt::format("{}/{}.service", cgroups_, name);
  }

  // What the services left goes with the manager; a folder still in use stays.
  void ReleaseCgroups() {
    if (cgroups_.empty()) return;
    for (const auto& [key, entry] : services_) {
      (void)::rmdir(ServiceCgroup(entry.record.name).c_str());
    }
    (void)::rmdir(cgroups_.c_str());
  }

  // ---- folders, socket, signals ----

  base::Result<void> TakeFolders() {
    for (const auto& [path, mode] :
         std::initializer_list<std::pair<std::string_view, mode_t>>{{"/run/velmora-platform", 0755},
                                                                    {service::kRunDir, 0755},
                                                                    {service::kPlatformRoot, 0755},
                                                                    {service::kRecordsDir, 0700}}) {
      const std::string folder(path);
      if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) {
        return base::Fail("make {}: {}", folder, Errno(errno));
      }
      struct stat st {};
      if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
          (st.st_mode & 022) != 0) {
        return base::Fail("{} is not a folder that root alone may change", folder);
      }
    }
    return {};
  }

  base::Result<void> BlockSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGPIPE);
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return base::Fail("block the signals");
    sigdelset(&set, SIGPIPE);
    signals_ = base::Fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
    if (signals_.Get() < 0) return base::Fail("signalfd: {}", Errno(errno));
    return {};
  }

  base::Result<void> Listen() {
    const std::string path(service::kSocketPath);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // A manager that answers owns the name; a dead one's socket file is taken over.
    {
      base::Fd probe(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
      if (::connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
          0) {
        return base::Fail("another service manager runs at {}", path);
      }
    }
    ::unlink(path.c_str());
    listener_ = base::Fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener_.Get() < 0 ||
        ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0666) != 0 || ::listen(listener_.Get(), 64) != 0) {
      return base::Fail("listen at {}: {}", path, Errno(errno));
    }
    return {};
  }

  // ---- records ----

  std::string RecordPath(const std::string& key) const {
    return fmt::format("{}/{}", service::kRecordsDir, key);
  }

  bool Save(const Record& record) {
    const std::string path = RecordPath(service::record::Key(record.name));
    const std::string temporary = path + ".tmp";
    const std::string text = service::record::FormatRecord(record);
    base::Fd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    bool ok = fd.Get() >= 0 &&
              ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fsync(fd.Get()) == 0;
    fd.Reset();
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (ok) {
      base::Fd dir(
          ::open(std::string(service::kRecordsDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      ok = dir.Get() >= 0 && ::fsync(dir.Get()) == 0;
    }
    if (!ok) {
      Log(fmt::format("write the record of {}: {}", record.name, Errno(errno)));
      ::unlink(temporary.c_str());
    }
    return ok;
  }

  void Erase(const std::string& key) {
    ::unlink(RecordPath(key).c_str());
    services_.erase(key);
    Log(fmt::format("{} deleted", key));
  }

  void Boot() {
    DIR* dir = ::opendir(std::string(service::kRecordsDir).c_str());
    if (dir == nullptr) return;
    std::vector<std::string> files;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (name.ends_with(".tmp")) {
        ::unlink(RecordPath(name).c_str());  // a write that never finished
        continue;
      }
      files.push_back(name);
    }
    ::closedir(dir);
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
      auto record = Read(RecordPath(file));
      if (!record || service::record::Key(record->name) != file) {
        Log(fmt::format("record {} skipped: {}", file,
                        record ? "its name is another" : record.error().Message()));
        continue;
      }
      if (record->delete_pending) {
        ::unlink(RecordPath(file).c_str());
        continue;
      }
      services_[file].record = std::move(*record);
    }
    for (auto& [key, entry] : services_) {
      if (entry.record.config.start_type != service::kStartAutomatic) continue;
      if (auto code = Start(entry, -1); code != 0) {
        Log(fmt::format("boot start of {} failed: {}", key, code));
      }
    }
  }

  static base::Result<Record> Read(const std::string& path) {
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.Get() < 0) return base::Fail("open: {}", Errno(errno));
    std::string text(kMaxPacket + 1, '\0');
    std::size_t size = 0;
    for (;;) {
      const ssize_t got = ::read(fd.Get(), text.data() + size, text.size() - size);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return base::Fail("read: {}", Errno(errno));
      if (got == 0 || size + static_cast<std::size_t>(got) == text.size()) {
        size += static_cast<std::size_t>(got);
        break;
      }
      size += static_cast<std::size_t>(got);
    }
    if (size > kMaxPacket) return base::Fail("too large");
    text.resize(size);
    return service::record::ParseRecord(text);
  }

  // ---- the service group ----

  // The system group named after the service, made when missing.
  static std::optional<gid_t> ServiceGroup(const std::string& name) {
    if (const group* found = ::getgrnam(name.c_str())) return found->gr_gid;
    base::Fd file(::open("/etc/group", O_RDWR | O_APPEND | O_CLOEXEC));
    if (file.Get() < 0 || ::flock(file.Get(), LOCK_EX) != 0) return std::nullopt;
    if (const group* found = ::getgrnam(name.c_str())) return found->gr_gid;
    gid_t gid = 999;
    while (gid >= 100 && ::getgrgid(gid) != nullptr) --gid;
    if (gid < 100) return std::nullopt;
    std::string line = fmt::format("{}:x:{}:\n", name, gid);
    const off_t size = ::lseek(file.Get(), 0, SEEK_END);
    char last = '\n';
    if (size > 0 && ::pread(file.Get(), &last, 1, size - 1) == 1 && last != '\n') {
      line.insert(line.begin(), '\n');
    }
    if (::write(file.Get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return std::nullopt;
    }
    Log(fmt::format("system group {} ({}) made", name, gid));
    return gid;
  }

  // ---- starting ----

  // Starts the service; 0 when the process runs (a waiter >= 0 then gets the answer once it
  // reported), else the Windows code.
  std::uint32_t Start(Entry& entry, int waiter) {
    const Record& record = entry.record;
    if (record.delete_pending) return service::kErrorServiceMarkedForDelete;
    if (record.config.start_type == service::kStartDisabled) return service::kErrorServiceDisabled;
    if (entry.process && entry.status.state == service::kStateStopped) FinishStopped(entry);
    if (entry.process || entry.status.state != service::kStateStopped) {
      return service::kErrorServiceAlreadyRunning;
    }
    const std::vector<std::string> args = service::SplitCommandLine(record.config.command_line);
    if (args.empty() || args[0].empty()) return service::kErrorFileNotFound;

    std::set<int> keep{CAP_KILL};
    for (const std::string& privilege : record.privileges) {
      auto capability = screenlauncher::CapabilityOf(privilege);
      if (!capability) return service::kErrorInvalidParameter;
      if (*capability) keep.insert(**capability);
    }
    const auto gid = ServiceGroup(record.name);
    if (!gid) {
      Log(fmt::format("no system group for {}", record.name));
      return kErrorInternal;
    }

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return kErrorInternal;
    base::Fd mine(ends[0]);
    base::Fd theirs(ends[1]);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return kErrorInternal;
    base::Fd report_read(report[0]);
    base::Fd report_write(report[1]);

    // Everything the child needs is made before the fork.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view text(*e);
      if (!text.starts_with("VELMORA_SERVICE_NAME=") && !text.starts_with("VELMORA_SERVICE_FD=")) {
        env.emplace_back(text);
      }
    }
    env.push_back("VELMORA_SERVICE_NAME=" + record.name);
    env.push_back("VELMORA_SERVICE_FD=" + std::string(16, '\0'));
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_text = args;
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* fd_value = env.back().data() + std::string_view("VELMORA_SERVICE_FD=").size();
    // A cgroup of the service's own, as a Linux service manager gives one: the screen launcher
    // makes its helpers' job cgroups beneath it.
    base::Fd cgroup;
    if (!cgroups_.empty()) {
      const std::string path = ServiceCgroup(record.name);
      if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        cgroup = base::Fd(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
      }
    }

    const pid_t pid = ::fork();
    if (pid < 0) return kErrorInternal;
    if (pid == 0) {
      if (cgroup.Get() >= 0) (void)!::write(cgroup.Get(), "0", 1);
      ChildExec(theirs.Get(), report_write.Get(), *gid, keep, argv.data(), envp.data(), fd_value);
    }
    theirs.Reset();
    report_write.Reset();
    int child_errno = 0;
    ssize_t got = 0;
    do {
      got = ::read(report_read.Get(), &child_errno, sizeof child_errno);
    } while (got < 0 && errno == EINTR);
    base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (got > 0) {
      ::waitpid(pid, nullptr, 0);
      Log(fmt::format("start {}: {}", record.name, Errno(child_errno)));
      if (child_errno == ENOENT || child_errno == ENOTDIR) return service::kErrorFileNotFound;
      if (child_errno == EACCES) return service::kErrorAccessDenied;
      return kErrorInternal;
    }
    if (pidfd.Get() < 0) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      return kErrorInternal;
    }
    ::fcntl(mine.Get(), F_SETFL, O_NONBLOCK);
    Process process;
    process.pid = pid;
    process.pidfd = std::move(pidfd);
    process.channel = std::move(mine);
    process.start_deadline = Clock::now() + std::max(Scaled(kStartTime), kLeastStartTime);
    entry.process = std::move(process);
    entry.restart_at.reset();
    entry.status =
        ServiceStatus{service::kStateStartPending, 0, 0, 0, static_cast<std::uint32_t>(pid), false};
    if (waiter >= 0) entry.start_waiters.push_back(waiter);
    Log(fmt::format("{} started as process {}", record.name, pid));
    return 0;
  }

  // In the child, between fork and exec: only what a single-threaded parent's child may do.
  [[noreturn]] static void ChildExec(int channel, int report, gid_t gid, const std::set<int>& keep,
                                     char** argv, char** envp, char* fd_value) {
    auto fail = [report]() {
      const int err = errno;
      (void)!::write(report, &err, sizeof err);
      ::_exit(127);
    };
    ::setsid();
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGPIPE, SIGTERM, SIGINT}) ::signal(sig, SIG_DFL);
    const gid_t groups[] = {gid};
    if (::setgroups(1, groups) != 0) fail();
    const int fd = ::fcntl(channel, F_DUPFD, 3);  // inherited: no close-on-exec
    if (fd < 0) fail();
    std::snprintf(fd_value, 16, "%d", fd);
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      if (null != STDIN_FILENO) ::close(null);
    }
    if (::chdir("/") != 0) fail();
    ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
      if (capability != CAP_SETPCAP && keep.count(capability) == 0) {
        ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0);
      }
    }
    if (cap_t caps = cap_get_proc()) {
      cap_clear_flag(caps, CAP_INHERITABLE);
      cap_set_proc(caps);
      cap_free(caps);
    }
    if (keep.count(CAP_SETPCAP) == 0) ::prctl(PR_CAPBSET_DROP, CAP_SETPCAP, 0, 0, 0);
    ::execve(argv[0], argv, envp);
    fail();
    ::_exit(127);
  }

  // ---- the running services ----

  void Answer(int client, const Message& message) {
    const std::string text = service::record::FormatMessage(message);
    (void)::send(client, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  void AnswerError(int client, std::uint32_t code) {
    Answer(client, {fmt::format("error {} {}", code, service::WinErrorOf(code).Message()), {}});
  }

  void ReleaseWaiters(Entry& entry, std::uint32_t code) {
    for (int client : entry.start_waiters) {
      if (code == 0) {
        Answer(client, {"ok", {}});
      } else {
        AnswerError(client, code);
      }
    }
    entry.start_waiters.clear();
  }

  void OnStatus(Entry& entry) {
    Process& process = *entry.process;
    for (;;) {
      std::array<char, 256> packet{};
      const ssize_t got = ::recv(process.channel.Get(), packet.data(), packet.size(), 0);
      if (got == 0) {
        process.channel.Reset();  // it closed its end; the pidfd tells the rest
        return;
      }
      if (got < 0) return;
      std::string_view line(packet.data(), static_cast<std::size_t>(got));
      while (line.ends_with('\n')) line.remove_suffix(1);
      auto status = service::ParseStatusLine(line);
      if (!status) {
        Log(fmt::format("{}: {}", entry.record.name, status.error().Message()));
        continue;
      }
      const auto hint = std::chrono::milliseconds(status->wait_hint);
      entry.status.controls_accepted =
          status->accepts_stop ? service::kAcceptStop | service::kAcceptShutdown : 0;
      entry.status.wait_hint_ms = static_cast<std::uint32_t>(hint.count());
      switch (status->state) {
        case service::State::kStartPending:
          entry.status.state = service::kStateStartPending;
          break;
        case service::State::kRunning:
          entry.status.state = service::kStateRunning;
          break;
        case service::State::kStopPending:
          entry.status.state = service::kStateStopPending;
          if (hint.count() > 0) process.kill_at = Clock::now() + Scaled(hint);
          break;
        case service::State::kStopped:
          entry.status.state = service::kStateStopped;
          entry.status.win32_exit_code = status->exit_code;
          entry.status.controls_accepted = 0;
          process.stopped_code = status->exit_code;
          process.kill_at = Clock::now() + Scaled(kExitGrace);
          break;
      }
      process.busy = false;
      if (!process.reported) {
        process.reported = true;
        process.start_deadline.reset();
        ReleaseWaiters(entry, 0);
      }
    }
  }

  // A process that reported stopped is stopped for its callers, as the system has it: a start
  // lets it end (within its exit grace, then its group is ended) before the new one runs, so a
  // restart never meets "already running" in that window.
  void FinishStopped(Entry& entry) {
    const Process& process = *entry.process;
    const auto left = process.kill_at ? *process.kill_at - Clock::now() : Duration::zero();
    const int ms = static_cast<int>(
        std::max<std::int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    pollfd ended{process.pidfd.Get(), POLLIN, 0};
    while (::poll(&ended, 1, ms) < 0 && errno == EINTR) {
    }
    OnExit(entry.record.name, entry);
  }

  // The main process ended: the rest of its group goes, the failure actions decide.
  void OnExit(const std::string& key, Entry& entry) {
    Process& process = *entry.process;
    siginfo_t info{};
    ::waitid(P_PIDFD, static_cast<id_t>(process.pidfd.Get()), &info, WEXITED);
    ::kill(-process.pid, SIGKILL);
    const bool crashed = !process.stopped_code.has_value();
    const std::uint32_t code = process.stopped_code.value_or(
        process.timed_out ? service::kErrorServiceRequestTimeout : service::kErrorProcessAborted);
    const bool asked = process.stop_asked;
    Log(fmt::format("{} ended (exit code {})", key, code));
    if (!process.reported) ReleaseWaiters(entry, service::kErrorProcessAborted);
    entry.process.reset();
    entry.status =
        ServiceStatus{service::kStateStopped, 0, code, 0, 0, entry.record.delete_pending};
    if (entry.record.delete_pending) {
      Erase(key);
      return;
    }
    const bool failed =
        !asked && (crashed || (code != 0 && entry.record.failure.on_non_crash_failures));
    if (failed) Failed(key, entry);
  }

  void Failed(const std::string& key, Entry& entry) {
    const auto& actions = entry.record.failure;
    const TimePoint now = Clock::now();
    if (entry.failures > 0 && actions.reset_period.count() > 0 &&
        now - entry.last_failure >= Scaled(actions.reset_period)) {
      entry.failures = 0;
    }
    ++entry.failures;
    entry.last_failure = now;
    if (actions.restart_delays.empty()) return;
    const std::size_t index =
        std::min(static_cast<std::size_t>(entry.failures), actions.restart_delays.size()) - 1;
    const auto delay = actions.restart_delays[index];
    entry.restart_at = now + Scaled(delay);
    Log(fmt::format("{} failed (failure {}): restart after {}", key, entry.failures,
                    log::FormatDuration(delay)));
  }

  void Timers() {
    const TimePoint now = Clock::now();
    for (auto& [key, entry] : services_) {
      if (entry.process) {
        Process& process = *entry.process;
        if (process.start_deadline && now >= *process.start_deadline) {
          Log(fmt::format("{} reported nothing within its start time", key));
          process.start_deadline.reset();
          ::kill(-process.pid, SIGKILL);
          // The exit is seen through the pidfd; its code is the time-out's.
          process.timed_out = true;
          process.stop_asked = true;
          ReleaseWaiters(entry, service::kErrorServiceRequestTimeout);
        }
        if (process.kill_at && now >= *process.kill_at) {
          Log(fmt::format("{} ended by the manager", key));
          process.kill_at.reset();
          process.stop_asked = true;
          ::kill(-process.pid, SIGKILL);
        }
      } else if (entry.restart_at && now >= *entry.restart_at) {
        entry.restart_at.reset();
        if (auto code = Start(entry, -1); code != 0) {
          Log(fmt::format("restart of {} failed: {}", key, code));
        }
      }
    }
  }

  std::optional<TimePoint> NextTimer() const {
    std::optional<TimePoint> next;
    auto consider = [&](const std::optional<TimePoint>& t) {
      if (t && (!next || *t < *next)) next = t;
    };
    for (const auto& [key, entry] : services_) {
      if (entry.process) {
        consider(entry.process->start_deadline);
        consider(entry.process->kill_at);
      } else {
        consider(entry.restart_at);
      }
    }
    return next;
  }

  void SendControl(Entry& entry, std::string_view word) {
    Process& process = *entry.process;
    process.stop_asked = true;
    process.busy = true;
    if (process.channel.Get() >= 0) {
      (void)::send(process.channel.Get(), word.data(), word.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    const TimePoint at = Clock::now() + Scaled(kStopWait);
    if (!process.kill_at || *process.kill_at > at) process.kill_at = at;
  }

  // ---- requests ----

  Entry* Find(const std::string& name) {
    if (!service::record::ValidName(name)) return nullptr;
    auto it = services_.find(service::record::Key(name));
    return it == services_.end() ? nullptr : &it->second;
  }

  static bool ValidConfig(const service::ServiceConfig& c) {
    return (c.service_type == 0x10 || c.service_type == 0x20) && c.start_type >= 2 &&
           c.start_type <= 4 && c.error_control <= 3 && (c.sid_type <= 1 || c.sid_type == 3) &&
           !c.account.empty();
  }

  void Request(Client& client, std::string_view text) {
    const int fd = client.socket.Get();
    auto message = service::record::ParseMessage(text);
    if (!message) return AnswerError(fd, service::kErrorInvalidParameter);
    if (!client.root) return AnswerError(fd, service::kErrorAccessDenied);
    const auto blank = message->head.find(' ');
    const std::string op = message->head.substr(0, blank);
    const std::string name = blank == std::string::npos ? "" : message->head.substr(blank + 1);
    const Fields& fields = message->fields;

    if (op == "hello") return Answer(fd, {"ok", {}});
    if (op == "list") {
      std::string names;
      for (const auto& [key, entry] : services_) {
        names += (names.empty() ? "" : " ") + entry.record.name;
      }
      return Answer(fd, {"ok", {{"services", names}}});
    }
    if (op == "create") {
      auto config = service::record::ConfigOf(fields);
      if (!service::record::ValidName(name) || !config || !ValidConfig(*config)) {
        return AnswerError(fd, service::kErrorInvalidParameter);
      }
      if (Entry* existing = Find(name)) {
        return AnswerError(fd, existing->record.delete_pending
                                   ? service::kErrorServiceMarkedForDelete
                                   : service::kErrorServiceExists);
      }
      Record record;
      record.name = name;
      record.config = std::move(*config);
      if (!Save(record)) return AnswerError(fd, kErrorInternal);
      (void)ServiceGroup(name);
      services_[service::record::Key(name)].record = std::move(record);
      Log(fmt::format("{} created", name));
      return Answer(fd, {"ok", {}});
    }

    Entry* entry = Find(name);
    if (entry == nullptr) return AnswerError(fd, service::kErrorServiceDoesNotExist);
    Record& record = entry->record;
    if (op == "open") return Answer(fd, {"ok", {}});
    if (op == "query") return Answer(fd, {"ok", service::record::StatusFields(entry->status)});
    if (op == "config") return Answer(fd, {"ok", service::record::ConfigFields(record.config)});
    if (op == "failure") return Answer(fd, {"ok", service::record::FailureFields(record.failure)});
    if (op == "privileges") {
      return Answer(fd, {"ok", service::record::PrivilegeFields(record.privileges)});
    }
    if (op == "change" || op == "set-failure" || op == "set-privileges") {
      if (record.delete_pending) return AnswerError(fd, service::kErrorServiceMarkedForDelete);
      Record changed = record;
      if (op == "change") {
        auto config = service::record::ConfigOf(fields);
        if (!config || !ValidConfig(*config)) {
          return AnswerError(fd, service::kErrorInvalidParameter);
        }
        changed.config = std::move(*config);
      } else if (op == "set-failure") {
        auto failure = service::record::FailureOf(fields);
        if (!failure) return AnswerError(fd, service::kErrorInvalidParameter);
        changed.failure = std::move(*failure);
      } else {
        auto privileges = service::record::PrivilegesOf(fields);
        if (!privileges) return AnswerError(fd, service::kErrorInvalidParameter);
        for (const std::string& privilege : *privileges) {
          if (!screenlauncher::CapabilityOf(privilege)) {
            return AnswerError(fd, service::kErrorInvalidParameter);
          }
        }
        changed.privileges = std::move(*privileges);
      }
      if (!Save(changed)) return AnswerError(fd, kErrorInternal);
      record = std::move(changed);
      return Answer(fd, {"ok", {}});
    }
    if (op == "start") {
      const std::uint32_t code = Start(*entry, fd);
      if (code != 0) return AnswerError(fd, code);
      return;  // answered at the first status
    }
    if (op == "control") {
      const std::string* word = nullptr;
      for (const auto& [key, value] : fields) {
        if (key == "control") word = &value;
      }
      if (word != nullptr && *word == std::to_string(service::kControlInterrogate)) {
        return Answer(fd, {"ok", service::record::StatusFields(entry->status)});
      }
      if (word == nullptr || *word != std::to_string(service::kControlStop)) {
        return AnswerError(fd, service::kErrorInvalidServiceControl);
      }
      const std::uint32_t state = entry->status.state;
      if (!entry->process || state == service::kStateStopped) {
        return AnswerError(fd, service::kErrorServiceNotActive);
      }
      // A pending state, or a control the service has not answered with a status yet.
      if (state != service::kStateRunning || entry->process->busy) {
        return AnswerError(fd, service::kErrorServiceCannotAcceptCtrl);
      }
      if ((entry->status.controls_accepted & service::kAcceptStop) == 0) {
        return AnswerError(fd, service::kErrorInvalidServiceControl);
      }
      const ServiceStatus before = entry->status;
      SendControl(*entry, service::ControlWord(service::Control::kStop));
      return Answer(fd, {"ok", service::record::StatusFields(before)});
    }
    if (op == "delete") {
      if (record.delete_pending) return AnswerError(fd, service::kErrorServiceMarkedForDelete);
      Record changed = record;
      changed.delete_pending = true;
      if (!Save(changed)) return AnswerError(fd, kErrorInternal);
      record = std::move(changed);
      entry->status.delete_pending = true;
      entry->restart_at.reset();
      Answer(fd, {"ok", {}});
      if (!entry->process) Erase(service::record::Key(name));
      return;
    }
    AnswerError(fd, service::kErrorInvalidParameter);
  }

  // ---- the loop ----

  void Accept() {
    for (;;) {
      base::Fd fd(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (fd.Get() < 0) return;
      ucred peer{};
      socklen_t size = sizeof peer;
      const bool root =
          ::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == 0;
      clients_.push_back(Client{std::move(fd), root});
    }
  }

  void Forget(int client) {
    for (auto& [key, entry] : services_) std::erase(entry.start_waiters, client);
  }

  void Loop() {
    bool shutting_down = false;
    for (;;) {
      if (shutting_down && std::none_of(services_.begin(), services_.end(), [](const auto& item) {
            return item.second.process.has_value();
          })) {
        Log("shut down");
        return;
      }
      std::vector<pollfd> fds;
      fds.push_back({signals_.Get(), POLLIN, 0});
      fds.push_back({shutting_down ? -1 : listener_.Get(), POLLIN, 0});
      for (const Client& client : clients_) fds.push_back({client.socket.Get(), POLLIN, 0});
      std::vector<std::string> watched;
      for (const auto& [key, entry] : services_) {
        if (!entry.process) continue;
        watched.push_back(key);
        fds.push_back({entry.process->channel.Get(), POLLIN, 0});
        fds.push_back({entry.process->pidfd.Get(), POLLIN, 0});
      }
      int timeout = -1;
      if (const auto next = NextTimer()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) {
        Log("poll: " + Errno(errno));
        return;
      }
      if (fds[0].revents != 0) {
        signalfd_siginfo info{};
        while (::read(signals_.Get(), &info, sizeof info) == sizeof info) {
        }
        if (!shutting_down) {
          Log("shutting down");
          shutting_down = true;
          for (auto& [key, entry] : services_) {
            entry.restart_at.reset();
            if (entry.process)
              SendControl(entry, service::ControlWord(service::Control::kShutdown));
          }
        }
      }
      if (fds[1].revents != 0) Accept();
      // Clients first, in the order polled; the ones that went are dropped after.
      std::vector<int> gone;
      const std::size_t client_count = fds.size() - 2 - watched.size() * 2;
      for (std::size_t i = 0; i < client_count; ++i) {
        if (fds[2 + i].revents == 0) continue;
        Client& client = clients_[i];
        std::string packet(kMaxPacket, '\0');
        const ssize_t got =
            ::recv(client.socket.Get(), packet.data(), packet.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (got <= 0) {
          if (got == 0 || (errno != EAGAIN && errno != EINTR)) gone.push_back(client.socket.Get());
          continue;
        }
        if (static_cast<std::size_t>(got) > packet.size()) {
          AnswerError(client.socket.Get(), service::kErrorInvalidParameter);
          continue;
        }
        packet.resize(static_cast<std::size_t>(got));
        Request(client, packet);
      }
      for (std::size_t i = 0; i < watched.size(); ++i) {
        auto it = services_.find(watched[i]);
        if (it == services_.end() || !it->second.process) continue;
        const pollfd& channel = fds[2 + client_count + 2 * i];
        const pollfd& pidfd = fds[2 + client_count + 2 * i + 1];
        if (channel.revents != 0 && it->second.process->channel.Get() >= 0) OnStatus(it->second);
        if (pidfd.revents != 0) OnExit(watched[i], it->second);
      }
      for (int fd : gone) {
        Forget(fd);
        std::erase_if(clients_, [fd](const Client& c) { return c.socket.Get() == fd; });
      }
      Timers();
    }
  }

  const double scale_;
  base::Fd signals_;
  base::Fd listener_;
  std::vector<Client> clients_;
  std::map<std::string, Entry> services_;  // by Key(name)
  std::string cgroups_;                     // the services' cgroups' folder; empty: none
  base::Fd cgroups_lock_;                   // held while this manager runs
};

}  // namespace

base::Result<void> Run(const Options& options) {
  if (::geteuid() != 0) return base::Fail(base::Error("the service manager runs as root"));
  if (!(options.time_scale > 0)) return base::Fail(base::Error("the time scale must be positive"));
  Manager manager(options);
  return manager.Run();
}

}  // namespace velmora::svcmgr
