// SIDs in their standard string form: the service SID rule, and the check of the form itself.
#pragma once

#include <string>
#include <string_view>

namespace velmora::winacl {

// The SID a service runs with, computed as the system computes it: the SHA-1 digest of the
// upper-cased name in UTF-16LE, read as five little-endian 32-bit numbers after "S-1-5-80".
// Any mix of letter case gives the same SID.
std::string ServiceSID(std::string_view service_name);

// "S-1-" followed by an authority and at most 15 sub-authorities, all in decimal (an authority
// of 2^32 or more may be written in hexadecimal, "0x" and 12 digits, as the system writes it).
bool ValidSID(std::string_view text);

namespace detail {
// The system's upper case of one UTF-16 code unit; the platform layer holds the table.
char16_t UpcaseUnit(char16_t unit);
}  // namespace detail

}  // namespace velmora::winacl
