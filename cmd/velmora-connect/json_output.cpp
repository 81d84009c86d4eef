#include "cmd/velmora-connect/json_output.h"

#include <ostream>

namespace velmora::connect {

json::Writer jsonWriter(bool indented) {
  return json::Writer({.indent = indented, .escape = json::Escape::kHtmlSafe});
}

base::Result<void> writeJSONTo(std::ostream& out, json::Writer& writer) {
  auto text = writer.Finish();
  if (!text) return base::Fail(text.error());
  out << *text << '\n' << std::flush;
  if (!out) return base::Fail(base::Error("the output could not be written"));
  return {};
}

}  // namespace velmora::connect
