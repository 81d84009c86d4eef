#include "internal/screenlauncher/job_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <vector>

namespace velmora::screenlauncher {
namespace {

constexpr std::string_view kJobsPrefix = "velmora-screen-jobs-";
// Folders made before one is locked, when other launchers keep taking them for leftovers.
constexpr unsigned kMakeTries = 64;

base::Error SystemError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// Where the cgroup2 hierarchy is mounted, from this process's mount table.
std::optional<std::string> Cgroup2Mount() {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options ... - type source super-options"
    const auto dash = line.find(" - ");
    if (dash == std::string::npos) continue;
    std::istringstream tail(line.substr(dash + 3));
    std::string type;
    tail >> type;
    if (type != "cgroup2") continue;
    std::istringstream head(line.substr(0, dash));
    std::string field;
    for (int i = 0; i < 5 && head >> field; ++i) {
    }
    return field;
  }
  return std::nullopt;
}

// This process's cgroup in the cgroup2 hierarchy ("0::/path").
std::optional<std::string> OwnCgroupName() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return std::nullopt;
}

bool WriteText(const std::string& path, std::string_view text) {
  const base::Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd.Get() >= 0 &&
         ::write(fd.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// Ends every process beneath the folder and removes its cgroups, deepest first.
void EndAll(const std::string& path) {
  WriteText(path + "/cgroup.kill", "1");
  DIR* dir = ::opendir(path.c_str());
  if (dir != nullptr) {
    while (const struct dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (entry->d_type == DT_DIR && name != "." && name != "..") {
        EndAll(path + "/" + std::string(name));
      }
    }
    ::closedir(dir);
  }
  // The processes take a moment to leave; a folder left now goes at the next start.
  for (int tries = 0; tries < 100 && ::rmdir(path.c_str()) != 0 && errno == EBUSY; ++tries) {
    ::usleep(1000);
  }
}

// Each launcher's jobs are in a folder of their own, which the launcher keeps locked while it
// runs (a pid would not do: launchers may run in other pid namespaces). One whose lock is free
// belongs to a launcher that is gone: what it holds is ended.
void EndLeftovers(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> left;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kJobsPrefix)) left.push_back(parent + "/" + std::string(name));
  }
  ::closedir(dir);
  for (const std::string& path : left) {
    const base::Fd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.Get() < 0 || ::flock(folder.Get(), LOCK_EX | LOCK_NB) != 0) continue;
    EndAll(path);
  }
}

std::mutex prepare_mu;
std::optional<std::string> jobs_home;  // guarded by prepare_mu; set once
base::Fd jobs_lock;                    // guarded by prepare_mu; held for the process's life

}  // namespace

base::Result<std::string> OwnCgroup() {
  const auto mount = Cgroup2Mount();
  const auto own = OwnCgroupName();
  if (!mount || !own) return base::Fail("there is no cgroup2 hierarchy to hold the jobs");
  return *own == "/" ? *mount : *mount + *own;
}

base::Result<void> Job::Prepare() {
  const std::lock_guard lock(prepare_mu);
  if (jobs_home) return {};
  const auto own = OwnCgroup();
  if (!own) return base::Fail(own.error());
  const std::string& parent = *own;
  EndLeftovers(parent);
  for (unsigned n = 0;; ++n) {
    const std::string home = fmt::format("{}/{}{}-{}", parent, kJobsPrefix, ::getpid(), n);
    if (::mkdir(home.c_str(), 0755) != 0) {
      if (errno == EEXIST) continue;
      return base::Fail(SystemError("make the folder of the jobs", errno));
    }
    base::Fd held(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (held.Get() < 0 || ::flock(held.Get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      ::rmdir(home.c_str());
      // Another launcher in this cgroup took the new folder for a leftover between its making
      // and its locking, and ends it: a folder of another name is made.
      if (err == EWOULDBLOCK && n < kMakeTries) continue;
      return base::Fail(SystemError("lock the folder of the jobs", err));
    }
    jobs_home = home;
    jobs_lock = std::move(held);
    return {};
  }
}

base::Result<Job> Job::Make() {
  static std::atomic<unsigned> next{0};
  if (auto prepared = Prepare(); !prepared) return base::Fail(prepared.error());
  std::string home;
  {
    const std::lock_guard lock(prepare_mu);
    home = *jobs_home;
  }
  const std::string path = fmt::format("{}/job-{}", home, next.fetch_add(1));
  if (::mkdir(path.c_str(), 0755) != 0) return base::Fail(SystemError("make the job", errno));
  base::Fd procs(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (procs.Get() < 0) {
    const int err = errno;
    ::rmdir(path.c_str());
    return base::Fail(SystemError("open the job", err));
  }
  return Job(path, std::move(procs));
}

Job::~Job() {
  if (path_.empty()) return;
  Kill();
  Remove();
}

void Job::Kill() const {
  if (!path_.empty()) WriteText(path_ + "/cgroup.kill", "1");
}

bool Job::Remove() {
  if (path_.empty()) return true;
  if (::rmdir(path_.c_str()) != 0 && errno != ENOENT) return false;
  path_.clear();
  procs_.Reset();
  return true;
}

}  // namespace velmora::screenlauncher
