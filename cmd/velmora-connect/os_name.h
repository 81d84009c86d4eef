// The system's name as the link and enrolment give it: "windows", the release and the edition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::connect {

// The build number and the edition of the running system; 0 and empty when unknown.
struct WindowsVersion {
  std::uint32_t build = 0;
  std::string edition;
};
WindowsVersion windowsVersion();

// "windows", " 11" from build 22000 or " 10" from 10240, then the edition's word.
std::string osNameOf(std::uint32_t build, std::string_view edition);
std::string osName();

}  // namespace velmora::connect
