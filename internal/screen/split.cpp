#include "internal/screen/split.h"

namespace velmora::screen {
namespace {

base::Error AddrError(std::string_view text, std::string_view why) {
  return base::Errorf("address {}: {}", text, why);
}

constexpr std::string_view kMissingPort = "missing port in address";
constexpr std::string_view kTooManyColons = "too many colons in address";

}  // namespace

base::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return base::Fail(AddrError(text, kMissingPort));
  std::string_view host;
  std::size_t host_start = 0;  // where a '[' may no longer stand
  std::size_t host_end = 0;    // where a ']' may no longer stand
  if (text.front() == '[') {
    const std::size_t close = text.find(']');
    if (close == std::string_view::npos) {
      return base::Fail(AddrError(text, "missing ']' in address"));
    }
    if (close + 1 == text.size()) return base::Fail(AddrError(text, kMissingPort));
    if (close + 1 != colon) {
      return base::Fail(AddrError(text, text[close + 1] == ':' ? kTooManyColons : kMissingPort));
    }
    host = text.substr(1, close - 1);
    host_start = 1;
    host_end = close + 1;
  } else {
    host = text.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Fail(AddrError(text, kTooManyColons));
    }
  }
  if (text.find('[', host_start) != std::string_view::npos) {
    return base::Fail(AddrError(text, "unexpected '[' in address"));
  }
  if (text.find(']', host_end) != std::string_view::npos) {
    return base::Fail(AddrError(text, "unexpected ']' in address"));
  }
  return std::pair{std::string(host), std::string(text.substr(colon + 1))};
}

}  // namespace velmora::screen
