#include "internal/winpipe/identity_posix.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/winacl/describe_posix.h"
#include "internal/winacl/sid.h"

namespace velmora::winpipe {
namespace detail {
namespace {

std::optional<std::string> GroupName(std::uint32_t gid) {
  std::vector<char> buffer(1024);
  for (;;) {
    struct group entry {};
    struct group* found = nullptr;
    const int err = ::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    return std::string(found->gr_name);
  }
}

base::Error SystemError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// The numbers of one "Key:\t1\t2" line of /proc/PID/status.
std::optional<std::vector<std::uint32_t>> StatusField(std::string_view status,
                                                      std::string_view key) {
  std::size_t at = 0;
  while (at < status.size()) {
    const std::size_t end = std::min(status.find('\n', at), status.size());
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    if (!line.starts_with(key) || line.substr(key.size(), 1) != ":") continue;
    line.remove_prefix(key.size() + 1);
    std::vector<std::uint32_t> numbers;
    while (!line.empty()) {
      const std::size_t skip = line.find_first_not_of(" \t");
      if (skip == std::string_view::npos) break;
      line.remove_prefix(skip);
      std::uint32_t number = 0;
      const auto [next, err] = std::from_chars(line.data(), line.data() + line.size(), number);
      if (err != std::errc()) return std::nullopt;
      numbers.push_back(number);
      line.remove_prefix(static_cast<std::size_t>(next - line.data()));
    }
    return numbers;
  }
  return std::nullopt;
}

}  // namespace

Identity IdentityOf(const Credentials& credentials) {
  Identity identity;
  identity.User = winacl::UserSID(credentials.uid);
  std::vector<std::uint32_t> gids{credentials.gid};
  for (const std::uint32_t gid : credentials.groups) {
    if (std::find(gids.begin(), gids.end(), gid) == gids.end()) gids.push_back(gid);
  }
  for (const std::uint32_t gid : gids) {
    identity.Groups.push_back(winacl::GroupSID(gid));
    if (gid >= kFirstUserGid) continue;
    if (const auto name = GroupName(gid)) identity.Groups.push_back(winacl::ServiceSID(*name));
  }
  return identity;
}

base::Result<Credentials> PeerCredentials(int fd) {
  struct ucred peer {};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return base::Fail(SystemError("read the peer's credentials", errno));
  }
  Credentials credentials{peer.uid, peer.gid, {}};
  std::vector<gid_t> groups(16);
  for (;;) {
    socklen_t bytes = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &bytes) == 0) {
      groups.resize(bytes / sizeof(gid_t));
      break;
    }
    // Too small: the kernel says how much it needs.
    if (errno != ERANGE || bytes / sizeof(gid_t) <= groups.size()) {
      return base::Fail(SystemError("read the peer's groups", errno));
    }
    groups.resize(bytes / sizeof(gid_t));
  }
  credentials.groups.assign(groups.begin(), groups.end());
  return credentials;
}

}  // namespace detail

namespace {

constexpr Token kCurrentProcessToken = -4;

base::Result<detail::Credentials> OwnCredentials() {
  detail::Credentials credentials{
      static_cast<std::uint32_t>(::geteuid()), static_cast<std::uint32_t>(::getegid()), {}};
  const int count = ::getgroups(0, nullptr);
  if (count < 0) return base::Fail(detail::SystemError("read this process's groups", errno));
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int got = ::getgroups(count, groups.data());
  if (got < 0) return base::Fail(detail::SystemError("read this process's groups", errno));
  credentials.groups.assign(groups.begin(), groups.begin() + got);
  return credentials;
}

// A token on Linux is a descriptor of the process's /proc directory.
base::Result<detail::Credentials> TokenCredentials(Token token) {
  const int fd = ::openat(static_cast<int>(token), "status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(detail::SystemError("read the token", errno));
  std::string status;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      const int err = errno;
      ::close(fd);
      if (got < 0) return base::Fail(detail::SystemError("read the token", err));
      break;
    }
    status.append(chunk, static_cast<std::size_t>(got));
  }
  const auto uid = detail::StatusField(status, "Uid");
  const auto gid = detail::StatusField(status, "Gid");
  const auto groups = detail::StatusField(status, "Groups");
  // The second number of Uid and Gid is the effective id.
  if (!uid || uid->size() < 2 || !gid || gid->size() < 2 || !groups) {
    return base::Fail("read the token: the process's status has no ids");
  }
  return detail::Credentials{(*uid)[1], (*gid)[1], *groups};
}

}  // namespace

Token CurrentProcessToken() { return kCurrentProcessToken; }

base::Result<Identity> TokenIdentity(Token token) {
  auto credentials = token == kCurrentProcessToken ? OwnCredentials() : TokenCredentials(token);
  if (!credentials) return base::Fail(credentials.error());
  return detail::IdentityOf(*credentials);
}

base::Result<Identity> ProcessIdentity(std::uint32_t pid) {
  const std::string path = fmt::format("/proc/{}", pid);
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(detail::SystemError(fmt::format("open process {}", pid), errno));
  auto identity = TokenIdentity(fd);
  ::close(fd);
  return identity;
}

}  // namespace velmora::winpipe
