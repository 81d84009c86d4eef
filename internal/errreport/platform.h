// What the reporter asks of the system.
#pragma once

#include <string>
#include <typeinfo>
#include <vector>

namespace velmora::errreport {

// This computer's host name, then the account's name, each when it can be read.
std::vector<std::string> Identity();

// The calling thread's stack, one frame a line.
std::string CurrentStack();

// A type's name as written in the source.
std::string TypeName(const std::type_info& type);

}  // namespace velmora::errreport
