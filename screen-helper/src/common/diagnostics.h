// The screen helper's diagnostic lines. Each event is one line on standard error, in one of three
// forms: the dotted name alone; the name and blank-separated key=value pairs; or the name, ": "
// and a free text for a failure. The launcher copies these lines into its own log.
//
// A line is written whole under one lock, so lines of the session thread and the capture thread
// never interleave. Any thread may write.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::helper {

// One key=value pair; the value is written plainly (decimal numbers, true or false).
class KeyValue {
 public:
  KeyValue(std::string_view key, std::string_view value) : key_(key), value_(value) {}
  KeyValue(std::string_view key, const char* value) : key_(key), value_(value) {}
  KeyValue(std::string_view key, const std::string& value) : key_(key), value_(value) {}
  KeyValue(std::string_view key, bool value) : key_(key), value_(value ? "true" : "false") {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) KeyValue(std::string_view key, T value)
      : key_(key), value_(std::to_string(value)) {}

  std::string_view Key() const { return key_; }
  std::string_view Value() const { return value_; }

 private:
  std::string_view key_;
  std::string value_;
};

class DiagnosticLog {
 public:
  virtual ~DiagnosticLog() = default;

  // Writes one whole line; the line feed is added here.
  virtual void WriteLine(std::string_view line) = 0;

  // "name"
  void Event(std::string_view name) { WriteLine(name); }
  // "name k1=v1 k2=v2"
  void Event(std::string_view name, std::initializer_list<KeyValue> pairs);
  // "name: text"
  void Failure(std::string_view name, std::string_view text);
};

// Standard error, shared by every instance under one process-wide lock.
class StandardErrorLog final : public DiagnosticLog {
 public:
  void WriteLine(std::string_view line) override;
};

// Standard output, for the answers to the inquiries; nothing else writes there.
class StandardOutput final : public DiagnosticLog {
 public:
  void WriteLine(std::string_view line) override;
};

// Keeps the lines, for tests.
class MemoryLog final : public DiagnosticLog {
 public:
  void WriteLine(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace velmora::helper
