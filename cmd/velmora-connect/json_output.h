// The form every --json output of the commands shares: one object, strings with <, > and & as
// \u003c, \u003e and \u0026 and U+2028 and U+2029 escaped (safe to paste into a web page), and a
// final newline; status and diagnose indent by two spaces, every other output is one line.
#pragma once

#include <iosfwd>

#include "internal/base/error.h"
#include "internal/base/json_write.h"

namespace velmora::connect {

json::Writer jsonWriter(bool indented = false);

// The writer's object and a newline on out; a writer left unfinished or a stream that failed is
// the error.
base::Result<void> writeJSONTo(std::ostream& out, json::Writer& writer);

}  // namespace velmora::connect
