// What the reporter asks of the system.
#pragma once

#include <exception>
#include <string>
#include <typeinfo>
#include <vector>

namespace velmora::errreport {

// This computer's host name, then the account's name, each when it can be read.
std::vector<std::string> Identity();

// The calling thread's stack, one frame a line, with function, file and line where the build has
// them.
std::string CurrentStack();

// The stack where the fault was thrown, in the same form; the calling thread's stack when that
// throw was not seen (a fault made without a throw, say).
std::string StackOf(const std::exception_ptr& fault);

// A type's name as written in the source.
std::string TypeName(const std::type_info& type);

}  // namespace velmora::errreport
