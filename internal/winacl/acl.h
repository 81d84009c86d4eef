// Owners and access lists in the form the two access policies judge, and the policies.
//
// Every platform describes a file or folder as an owner SID, whether it has an access list, and
// the list's entries; the policies below are the same everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace velmora::winacl {

inline constexpr std::string_view kSystemSID = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSID = "S-1-5-32-544";
inline constexpr std::string_view kTrustedInstallerSID =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kCreatorOwnerSID = "S-1-3-0";
inline constexpr std::string_view kEveryoneSID = "S-1-1-0";

inline constexpr std::uint8_t kAllowEntry = 0;
inline constexpr std::uint8_t kDenyEntry = 1;
// Also the type of an entry that could not be read.
inline constexpr std::uint8_t kUnreadableEntry = 255;
inline constexpr std::uint8_t kInheritOnly = 0x08;

// Access mask bits; the generic ones as files and folders understand them.
inline constexpr std::uint32_t kFileGenericRead = 0x120089;
inline constexpr std::uint32_t kFileGenericWrite = 0x120116;
inline constexpr std::uint32_t kFileGenericExecute = 0x1200A0;
inline constexpr std::uint32_t kFileDeleteChild = 0x40;
inline constexpr std::uint32_t kWriteDAC = 0x40000;
// Generic write and all, maximum allowed, write owner and access list, delete, write attributes,
// delete child, write extended attributes, append and write data.
inline constexpr std::uint32_t kWriteMask = 0x520D0156;

// One access entry. SID is set only for allow and deny entries.
struct ACE {
  std::uint8_t Type = kUnreadableEntry;
  std::uint8_t Flags = 0;
  std::uint32_t Mask = 0;
  std::string SID;

  bool operator==(const ACE&) const = default;
};

// An owner and access list as Describe reads them.
struct Description {
  std::string owner;     // SID text; empty when there is none or it cannot be read
  bool present = false;  // the access list exists and could be read
  bool null = false;     // a null list, which grants everyone everything
  std::vector<ACE> entries;
};

// Only SYSTEM and Administrators may own or use it.
base::Result<void> CheckPrivate(const Description& d);
// Nobody but SYSTEM, Administrators and TrustedInstaller may change it.
base::Result<void> CheckNotWritable(const Description& d);

}  // namespace velmora::winacl
