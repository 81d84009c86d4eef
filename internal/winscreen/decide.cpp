#include "internal/winscreen/decide.h"

namespace velmora::winscreen {

bool Offer(bool installed, bool launcher_up, bool link_no_media, WallTime failed_at, WallTime now) {
  if (!installed || !launcher_up || link_no_media) return false;
  return failed_at == WallTime{} || now - failed_at >= kFailureHold;
}

bool Reportable(std::string_view word) { return word != "no_session"; }

std::string Plan(std::string_view asked, bool user_signed_in) {
  if (!asked.empty()) return std::string(asked);
  return std::string(user_signed_in ? kDesktopDefault : kDesktopWinlogon);
}

}  // namespace velmora::winscreen
