#include "standin/velmora-msiexec/package.h"

#include <charconv>

namespace velmora::msiexec {
namespace {

bool Braced(std::string_view code) {
  if (code.size() < 3 || code.front() != '{' || code.back() != '}') return false;
  for (const char c : code.substr(1, code.size() - 2)) {
    const bool ok =
        (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

base::Result<Package> ParsePackage(std::string_view text) {
  Package package;
  bool exit_seen = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) return base::Fail("a line without \"=\"");
    const std::string_view name = line.substr(0, eq);
    const std::string_view value = line.substr(eq + 1);
    std::string* field = nullptr;
    if (name == "product")
      field = &package.product;
    else if (name == "upgrade")
      field = &package.upgrade;
    else if (name == "program")
      field = &package.program;
    else if (name == "fault")
      field = &package.fault;
    if (field != nullptr) {
      if (!field->empty()) return base::Fail("{} is given twice", name);
      *field = std::string(value);
    } else if (name == "exit") {
      if (exit_seen) return base::Fail("exit is given twice");
      exit_seen = true;
      const auto [at, ec] =
          std::from_chars(value.data(), value.data() + value.size(), package.exit_code);
      if (ec != std::errc() || at != value.data() + value.size())
        return base::Fail("exit is not a number");
    } else {
      return base::Fail("unknown name {}", name);
    }
  }
  if (!Braced(package.product) || !Braced(package.upgrade)) {
    return base::Fail("the product and upgrade codes must be given in braces");
  }
  if (package.program.empty() || package.program.front() != '/') {
    return base::Fail("the program must be an absolute path");
  }
  if (package.exit_code != 0 && package.exit_code != 1603 && package.exit_code != 3010 &&
      package.exit_code != 1641) {
    return base::Fail("exit must be 0, 1603, 3010 or 1641");
  }
  if (!package.fault.empty() && package.fault != "exposed" && package.fault != "silent") {
    return base::Fail("fault must be exposed or silent");
  }
  return package;
}

}  // namespace velmora::msiexec
