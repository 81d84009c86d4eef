#include "internal/winacl/describe_posix.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "internal/winacl/describe.h"

namespace velmora::winacl {
namespace {

constexpr std::uint8_t kObjectAndContainerInherit = 0x03;

// What one rwx triplet grants, as an access mask.
std::uint32_t MaskOf(std::uint32_t rwx, bool folder) {
  std::uint32_t mask = 0;
  if ((rwx & 4) != 0) mask |= kFileGenericRead;
  if ((rwx & 2) != 0) mask |= kFileGenericWrite | (folder ? kFileDeleteChild : 0);
  if ((rwx & 1) != 0) mask |= kFileGenericExecute;
  return mask;
}

base::Error StatError(const char* op, const std::string& what, int err) {
  std::string message = fmt::format("{} {}: {}", op, what, std::strerror(err));
  if (err == EACCES || err == EPERM) return base::Error::Wrapping(message, {ErrAccessDenied});
  return base::Error(std::move(message));
}

SecurityDescriptor FromStat(const struct stat& st) {
  return {static_cast<std::uint32_t>(st.st_uid), static_cast<std::uint32_t>(st.st_gid),
          static_cast<std::uint32_t>(st.st_mode)};
}

}  // namespace

std::string UserSID(std::uint32_t uid) {
  return uid == 0 ? std::string(kSystemSID) : fmt::format("S-1-22-1-{}", uid);
}

std::string GroupSID(std::uint32_t gid) { return fmt::format("S-1-22-2-{}", gid); }

Description Describe(const SecurityDescriptor& sd) {
  const bool folder = S_ISDIR(sd.mode);
  const std::uint8_t flags = folder ? kObjectAndContainerInherit : 0;
  Description d;
  d.owner = UserSID(sd.uid);
  d.present = true;
  // The owner may always change the mode, which is what writing the access list means.
  d.entries.push_back(
      {kAllowEntry, flags, MaskOf((sd.mode >> 6) & 7, folder) | kWriteDAC, d.owner});
  d.entries.push_back({kAllowEntry, flags, MaskOf((sd.mode >> 3) & 7, folder), GroupSID(sd.gid)});
  d.entries.push_back({kAllowEntry, flags, MaskOf(sd.mode & 7, folder), std::string(kEveryoneSID)});
  return d;
}

base::Result<Description> DescribePath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return base::Fail(StatError("lstat", path, errno));
  return Describe(FromStat(st));
}

base::Result<Description> DescribeHandle(NativeHandle handle) {
  struct stat st {};
  if (::fstat(static_cast<int>(handle), &st) != 0) {
    return base::Fail(StatError("fstat", fmt::format("descriptor {}", handle), errno));
  }
  return Describe(FromStat(st));
}

}  // namespace velmora::winacl
