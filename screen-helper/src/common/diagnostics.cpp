#include "screen-helper/src/common/diagnostics.h"

namespace velmora::helper {

void DiagnosticLog::Event(std::string_view name, std::initializer_list<KeyValue> pairs) {
  std::string line(name);
  for (const KeyValue& pair : pairs) {
    line += ' ';
    line += pair.Key();
    line += '=';
    line += pair.Value();
  }
  WriteLine(line);
}

void DiagnosticLog::Failure(std::string_view name, std::string_view text) {
  std::string line(name);
  line += ": ";
  line += text;
  WriteLine(line);
}

void MemoryLog::WriteLine(std::string_view line) {
  std::lock_guard lock(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryLog::Lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

}  // namespace velmora::helper
