#include "cmd/velmora-connect/os_name.h"

#include <array>

#include "internal/winreg/version.h"

namespace velmora::connect {
namespace {

constexpr std::array<std::string_view, 3> kHome = {"Core", "CoreSingleLanguage",
                                                   "CoreCountrySpecific"};
constexpr std::array<std::string_view, 3> kPro = {"Professional", "ProfessionalEducation",
                                                  "ProfessionalWorkstation"};
constexpr std::array<std::string_view, 3> kNamed = {"Education", "Enterprise", "EnterpriseS"};

template <std::size_t N>
bool Among(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::string_view w : words) {
    if (w == word) return true;
  }
  return false;
}

}  // namespace

WindowsVersion windowsVersion() {
  const winreg::WindowsVersion read = winreg::ReadWindowsVersion();
  return {read.build, read.edition};
}

std::string osNameOf(std::uint32_t build, std::string_view edition) {
  std::string name = "windows";
  if (build >= 22000) {
    name += " 11";
  } else if (build >= 10240) {
    name += " 10";
  }
  if (Among(kHome, edition)) {
    name += " Home";
  } else if (Among(kPro, edition)) {
    name += " Pro";
  } else if (Among(kNamed, edition)) {
    name += " ";
    name += edition;
  }
  return name;
}

std::string osName() {
  const WindowsVersion version = windowsVersion();
  return osNameOf(version.build, version.edition);
}

}  // namespace velmora::connect
