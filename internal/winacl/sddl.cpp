#include "internal/winacl/sddl.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "internal/winacl/sid.h"

namespace velmora::winacl {
namespace {

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  base::Result<AccessList> Parse() {
    AccessList list;
    if (!Take("D:")) return Fault("an access list (\"D:\") must come first");
    list.protected_list = Take("P");
    while (at_ < text_.size()) {
      auto entry = Entry();
      if (!entry) return base::Fail(entry.error());
      list.entries.push_back(std::move(*entry));
    }
    return list;
  }

 private:
  base::Result<ACE> Entry() {
    if (!Take("(")) return Fault("an access entry must start with \"(\"");
    if (!Take("A;")) return Fault("only allow entries (\"A\") are supported");
    if (!Take(";")) return Fault("entry flags are not supported");
    auto mask = Rights();
    if (!mask) return base::Fail(mask.error());
    if (!Take(";;;")) return Fault("object types are not supported");
    auto sid = Sid();
    if (!sid) return base::Fail(sid.error());
    if (!Take(")")) return Fault("an access entry must end with \")\"");
    return ACE{kAllowEntry, 0, *mask, std::move(*sid)};
  }

  base::Result<std::uint32_t> Rights() {
    if (Take("GA")) return kGenericAll;
    if (!Take("0x") && !Take("0X")) return Fault("rights must be \"GA\" or a hexadecimal mask");
    const std::string_view digits = Until(';');
    std::uint32_t mask = 0;
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), mask, 16);
    const bool all_hex = std::all_of(digits.begin(), digits.end(), [](char ch) {
      return std::isxdigit(static_cast<unsigned char>(ch)) != 0;
    });
    if (digits.empty() || !all_hex || err != std::errc() || end != digits.data() + digits.size()) {
      return Fault("the rights are not a 32-bit hexadecimal mask");
    }
    at_ += digits.size();
    return mask;
  }

  base::Result<std::string> Sid() {
    if (Take("SY")) return std::string(kSystemSID);
    const std::string_view sid = Until(')');
    if (!ValidSID(sid)) return Fault("the SID must be \"SY\" or a SID such as S-1-5-18");
    at_ += sid.size();
    return std::string(sid);
  }

  bool Take(std::string_view token) {
    if (!text_.substr(at_).starts_with(token)) return false;
    at_ += token.size();
    return true;
  }

  std::string_view Until(char end) const {
    const std::string_view rest = text_.substr(at_);
    return rest.substr(0, rest.find(end));
  }

  std::unexpected<base::Error> Fault(std::string_view why) const {
    return base::Fail("the security descriptor is not valid at byte {}: {}", at_, why);
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

std::uint32_t MapGeneric(std::uint32_t mask) {
  std::uint32_t mapped = mask & ~(kGenericAll | kGenericExecute | kGenericWrite | kGenericRead);
  if ((mask & kGenericAll) != 0) mapped |= kFileAllAccess;
  if ((mask & kGenericRead) != 0) mapped |= kFileGenericRead;
  if ((mask & kGenericWrite) != 0) mapped |= kFileGenericWrite;
  if ((mask & kGenericExecute) != 0) mapped |= kFileGenericExecute;
  return mapped;
}

}  // namespace

base::Result<AccessList> ParseSDDL(std::string_view text) { return Parser(text).Parse(); }

bool Grants(const AccessList& list, std::span<const std::string> sids, std::uint32_t desired) {
  const std::uint32_t wanted = MapGeneric(desired);
  if (wanted == 0) return true;
  std::uint32_t granted = 0;
  for (const ACE& entry : list.entries) {
    if (entry.Type != kAllowEntry) continue;
    if (std::find(sids.begin(), sids.end(), entry.SID) == sids.end()) continue;
    granted |= MapGeneric(entry.Mask);
    if ((granted & wanted) == wanted) return true;
  }
  return false;
}

}  // namespace velmora::winacl
