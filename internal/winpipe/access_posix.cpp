#include "internal/winpipe/access_posix.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

#include "internal/winacl/acl.h"
#include "internal/winacl/sid.h"

namespace velmora::winpipe::detail {
namespace {

// The numeric tail of "S-1-22-1-N" and "S-1-22-2-N".
std::optional<std::uint32_t> IdAfter(std::string_view sid, std::string_view prefix) {
  if (!sid.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = sid.substr(prefix.size());
  std::uint32_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return std::nullopt;
  }
  return id;
}

// The system groups whose names give the service SID.
std::vector<std::uint32_t> ServiceGroups(std::string_view sid) {
  // The group database's enumeration is not reentrant.
  static std::mutex mu;
  const std::lock_guard lock(mu);
  std::vector<std::uint32_t> gids;
  ::setgrent();
  while (const struct group* entry = ::getgrent()) {
    if (entry->gr_gid < kFirstUserGid && winacl::ServiceSID(entry->gr_name) == sid) {
      gids.push_back(entry->gr_gid);
    }
  }
  ::endgrent();
  return gids;
}

void AddOnce(std::vector<std::uint32_t>& ids, std::uint32_t id) {
  if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
}

base::Error SystemError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// The kernel's form of an access list (system.posix_acl_access): a version, then entries in the
// order owner, users, group, groups, mask, others.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08,
                        kMask = 0x10, kOther = 0x20;
constexpr std::uint32_t kNoId = 0xFFFFFFFF;
constexpr std::uint16_t kReadWrite = 06;

void PutEntry(std::string& acl, std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
  const auto put = [&acl](auto value) {
    for (std::size_t i = 0; i < sizeof value; ++i) {
      acl += static_cast<char>((value >> (8 * i)) & 0xFF);  // little-endian, as the kernel reads
    }
  };
  put(tag);
  put(perm);
  put(id);
}

}  // namespace

FileAccess AccessOf(const winacl::AccessList& list) {
  FileAccess access;
  for (const winacl::ACE& entry : list.entries) {
    if (entry.Type != winacl::kAllowEntry) continue;
    const std::array<std::string, 1> sid{entry.SID};
    if (!winacl::Grants(list, sid, winacl::kPipeClientAccess)) continue;
    if (entry.SID == winacl::kSystemSID) {
      access.root = true;
    } else if (entry.SID == winacl::kEveryoneSID) {
      access.everyone = true;
    } else if (const auto uid = IdAfter(entry.SID, "S-1-22-1-")) {
      if (*uid == 0) {
        access.root = true;
      } else {
        AddOnce(access.users, *uid);
      }
    } else if (const auto gid = IdAfter(entry.SID, "S-1-22-2-")) {
      AddOnce(access.groups, *gid);
    } else if (entry.SID.starts_with("S-1-5-80-")) {
      for (const std::uint32_t service : ServiceGroups(entry.SID)) AddOnce(access.groups, service);
    }
  }
  std::sort(access.users.begin(), access.users.end());
  return access;
}

bool Admits(const FileAccess& access, const Credentials& client) {
  if (access.everyone) return true;
  if (client.uid == 0 && access.root) return true;
  if (std::find(access.users.begin(), access.users.end(), client.uid) != access.users.end()) {
    return true;
  }
  const auto member = [&](std::uint32_t gid) {
    return std::find(access.groups.begin(), access.groups.end(), gid) != access.groups.end();
  };
  return member(client.gid) || std::any_of(client.groups.begin(), client.groups.end(), member);
}

base::Result<void> Apply(const FileAccess& access, const std::string& path) {
  // The file keeps the server's group: giving it another takes a capability the launcher has
  // given up. Groups are entries of the access list, as users are.
  const std::uint16_t owner_bits = access.root ? kReadWrite : 0;
  const std::uint16_t other_bits = access.everyone ? kReadWrite : 0;
  const mode_t mode = static_cast<mode_t>(owner_bits << 6 | other_bits);
  if (::chmod(path.c_str(), mode) != 0) return base::Fail(SystemError("protect the pipe", errno));
  if (access.users.empty() && access.groups.empty()) return {};

  std::vector<std::uint32_t> groups = access.groups;
  std::sort(groups.begin(), groups.end());
  std::string acl;
  for (std::size_t i = 0; i < sizeof kAclVersion; ++i) {
    acl += static_cast<char>((kAclVersion >> (8 * i)) & 0xFF);
  }
  PutEntry(acl, kUserObj, owner_bits, kNoId);
  for (const std::uint32_t uid : access.users) PutEntry(acl, kUser, kReadWrite, uid);
  PutEntry(acl, kGroupObj, 0, kNoId);
  for (const std::uint32_t gid : groups) PutEntry(acl, kGroup, kReadWrite, gid);
  PutEntry(acl, kMask, kReadWrite, kNoId);
  PutEntry(acl, kOther, other_bits, kNoId);
  if (::setxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    return base::Fail(SystemError("give the pipe its access list", errno));
  }
  return {};
}

}  // namespace velmora::winpipe::detail
