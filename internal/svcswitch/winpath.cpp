#include "internal/svcswitch/winpath.h"

#include <cctype>
#include <vector>

namespace velmora::svcswitch {
namespace {

const char kSeparator = detail::nativeSeparator();

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The part of path before its first segment: "/" for a Linux path, "C:\" or "C:" for a drive,
// "\" for a rooted path; the rest holds only segments.
std::size_t RootLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    return path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2;
  }
  if (!path.empty() && IsSeparator(path[0]) && !isUNC(path)) return 1;
  return 0;
}

std::vector<std::string_view> Segments(std::string_view rest) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i == rest.size() || IsSeparator(rest[i])) {
      out.push_back(rest.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

std::pair<std::string, std::string> splitWin(std::string_view path) {
  const std::size_t cut = path.find_last_of("\\/");
  if (cut == std::string_view::npos) return {"", std::string(path)};
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut + 1))};
}

bool hasDotOrEmptySegment(std::string_view path) {
  // A drive letter stays a segment of its own ("C:"), as it always was; only a Linux path's
  // leading "/" is set aside, or no Linux path could pass.
  const bool linux_root = path.size() >= 2 && path[0] == '/' && !IsSeparator(path[1]);
  for (std::string_view segment : Segments(path.substr(linux_root ? 1 : 0))) {
    if (segment.empty() || segment == "." || segment == "..") return true;
  }
  return false;
}

bool isUNC(std::string_view path) { return path.starts_with("\\\\"); }

std::string trimSeparators(std::string_view path) {
  const std::size_t root = RootLength(path);
  while (path.size() > root && IsSeparator(path.back())) path.remove_suffix(1);
  return std::string(path);
}

std::string cleanPath(std::string_view path) {
  const std::size_t root_length = RootLength(path);
  std::string root(path.substr(0, root_length));
  for (char& c : root) {
    if (IsSeparator(c)) c = kSeparator;
  }
  const bool rooted = !root.empty() && IsSeparator(root.back());
  std::vector<std::string_view> kept;
  for (std::string_view segment : Segments(path.substr(root_length))) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(segment);
      }
      continue;
    }
    kept.push_back(segment);
  }
  if (root.empty() && kept.empty()) return ".";
  std::string out = std::move(root);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += kSeparator;
    out += kept[i];
  }
  return out;
}

bool sameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool samePath(std::string_view a, std::string_view b) {
  return sameName(cleanPath(a), cleanPath(b));
}

std::string joinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (!out.empty() && !IsSeparator(out.back())) out += kSeparator;
  out += name;
  return out;
}

}  // namespace velmora::svcswitch
