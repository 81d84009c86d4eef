#include "internal/store/causes.h"

#include <algorithm>
#include <utility>

namespace velmora::store {
namespace {

constexpr std::pair<std::string_view, std::string_view> kCauses[] = {
    {"unreachable",
     "The server could not be reached. Check the internet connection of this computer."},
    {"certificate", "The server's certificate is not valid for its address or not trusted."},
    {"unauthorized", "The server did not accept this computer's key."},
    {"refused", "The server or something in front of it refused the connection."},
    {"rate_limited", "The server asked this computer to wait before trying again."},
    {"server_error", "The server had a problem. The connector keeps trying."},
    {"redirect", "The server answered with a redirect. Redirects are never followed."},
    {"protocol_violation",
     "The server sent something the link protocol does not allow. The connection was dropped and "
     "nothing was done."},
    {"connection_lost", "The connection to the server was lost."},
    {"no_answer", "The server stopped answering."},
    {"path_silent",
     "Data stopped getting through to the server. The connector reconnects at once."},
    {"replaced",
     "Another connection with this computer's key replaced this one. If this repeats, the key may "
     "have been copied: remove the computer in the panel."},
    {"closed_by_server", "The server closed the connection."},
    {"revoked",
     "This computer was removed from the server. Its key was deleted; it will not connect again."},
    {"update_needed",
     "The server needs a newer connector. Install the newest one from the panel. The connector "
     "tries again every hour."},
    {"no_screen_password",
     "The screen password is missing on this computer, so the screen cannot be opened. Remove the "
     "computer in the panel and link it again."},
    {"local_problem",
     "A problem on this computer stopped the connector. Run status as administrator for details."},
};

const std::pair<std::string_view, std::string_view>* Find(std::string_view cause) {
  const auto* it =
      std::ranges::find(kCauses, cause, &std::pair<std::string_view, std::string_view>::first);
  return it == std::end(kCauses) ? nullptr : it;
}

}  // namespace

bool KnownLinkState(std::string_view word) {
  return std::ranges::find(kLinkStates, word) != kLinkStates.end();
}

std::string CauseSentence(std::string_view cause) {
  const auto* found = Find(cause);
  return std::string(found == nullptr ? "Unknown." : found->second);
}

bool KnownCause(std::string_view cause) { return Find(cause) != nullptr; }

}  // namespace velmora::store
