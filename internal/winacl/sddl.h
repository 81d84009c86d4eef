// Access lists written in SDDL, the subset the pipes use, and the access check over them.
//
// The subset: "D:" with the optional protection flag "P", then allow entries
// "(A;;RIGHTS;;;SID)" whose rights are "GA" or a hexadecimal mask ("0x12019b") and whose SID is
// "SY" or a SID in its string form. Anything else is refused, never skipped, so a descriptor
// never grants less or more than its text says.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/winacl/acl.h"

namespace velmora::winacl {

inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
inline constexpr std::uint32_t kFileAllAccess = 0x1F01FF;
// Reading and writing a pipe as a client does, without the right to create instances.
inline constexpr std::uint32_t kPipeClientAccess = 0x12019B;

struct AccessList {
  bool protected_list = false;  // "P": nothing is inherited
  std::vector<ACE> entries;     // allow entries; the SID in string form ("SY" read as S-1-5-18)

  bool operator==(const AccessList&) const = default;
};

// Reads the text; its faults are reported with the offset at which they stand.
base::Result<AccessList> ParseSDDL(std::string_view text);

// Whether the entries that name one of the SIDs grant every right of desired, with the generic
// rights mapped as files and pipes map them.
bool Grants(const AccessList& list, std::span<const std::string> sids, std::uint32_t desired);

}  // namespace velmora::winacl
