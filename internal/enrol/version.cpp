#include "internal/enrol/version.h"

#include <fmt/format.h>

#include <array>

namespace velmora::enrol {
namespace {

bool ValidNumber(std::string_view n) {
  if (n.empty() || (n.size() > 1 && n[0] == '0')) return false;
  return n.find_first_not_of("0123456789") == std::string_view::npos;
}

// The three numbers of a version, or false when it has another shape.
bool Split(std::string_view version, std::array<std::string_view, 3>& parts) {
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dot = i < 2 ? version.find('.') : std::string_view::npos;
    if (i < 2 && dot == std::string_view::npos) return false;
    parts[i] = version.substr(0, dot);
    if (!ValidNumber(parts[i])) return false;
    version.remove_prefix(dot == std::string_view::npos ? version.size() : dot + 1);
  }
  return true;
}

}  // namespace

bool ValidVersion(std::string_view version) {
  std::array<std::string_view, 3> parts;
  return Split(version, parts);
}

bool semverLess(std::string_view a, std::string_view b) {
  std::array<std::string_view, 3> pa, pb;
  if (!Split(a, pa) || !Split(b, pb)) return false;
  for (std::size_t i = 0; i < 3; ++i) {
    // Without leading zeros, a shorter number is a smaller one, so no number can overflow.
    if (pa[i].size() != pb[i].size()) return pa[i].size() < pb[i].size();
    if (pa[i] != pb[i]) return pa[i] < pb[i];
  }
  return false;
}

std::string UserAgent(std::string_view version, std::string_view agent) {
  return fmt::format("velmora-connect/{} ({})", version, agent);
}

}  // namespace velmora::enrol
