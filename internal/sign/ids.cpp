#include "internal/sign/ids.h"

#include <re2/re2.h>

namespace velmora::sign {
namespace {

bool FullMatch(std::string_view text, const RE2& re) {
  return RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re);
}

}  // namespace

// Each pattern is compiled once and never changed, so threads may share it.

bool ValidDeviceID(std::string_view text) {
  static const RE2 re("d_[A-Za-z0-9_-]{21}[AQgw]");
  return FullMatch(text, re);
}

bool ValidEnrolmentID(std::string_view text) {
  static const RE2 re("e_[A-Za-z0-9_-]{21}[AQgw]");
  return FullMatch(text, re);
}

bool ValidStreamID(std::string_view text) {
  static const RE2 re("s_[A-Za-z0-9_-]{21}[AQgw]");
  return FullMatch(text, re);
}

bool ValidNonce(std::string_view text) {
  static const RE2 re("[A-Za-z0-9_-]{42}[AEIMQUYcgkosw048]");
  return FullMatch(text, re);
}

}  // namespace velmora::sign
