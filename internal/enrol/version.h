// Release versions (MAJOR.MINOR.PATCH) and the user agent built from one.
#pragma once

#include <string>
#include <string_view>

namespace velmora::enrol {

// Three decimal numbers without leading zeros, joined by dots.
bool ValidVersion(std::string_view version);

// Whether a is lower than b; both must be valid versions. Numbers of any size compare correctly.
bool semverLess(std::string_view a, std::string_view b);

// "velmora-connect/<version> (<agent>)".
std::string UserAgent(std::string_view version, std::string_view agent);

}  // namespace velmora::enrol
