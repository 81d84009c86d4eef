#include <locale.h>
#include <wctype.h>

#include "internal/winacl/sid.h"

namespace velmora::winacl::detail {
namespace {

// The C library's Unicode table stands in for the system's; made once, never freed.
locale_t UnicodeLocale() {
  static const locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  return locale;
}

}  // namespace

char16_t UpcaseUnit(char16_t unit) {
  if (unit < 0x80) return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
  // Surrogate halves are upper-cased one by one, so they stay as they are.
  if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
  const locale_t locale = UnicodeLocale();
  if (locale == nullptr) return unit;
  const wint_t upper = ::towupper_l(static_cast<wint_t>(unit), locale);
  // The system's table maps one unit to one unit; a letter whose capital lies outside the
  // basic plane stays as it is.
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : unit;
}

}  // namespace velmora::winacl::detail
