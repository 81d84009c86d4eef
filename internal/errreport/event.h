// One error report as the error-tracking endpoint's store protocol (version 7) takes it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace velmora::errreport {

// Ordered pairs: the event keeps the order in which they were added.
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Event {
  std::string event_id;
  std::chrono::system_clock::time_point timestamp;
  std::string environment;
  std::string release;
  std::string type;   // the failure's kind, or "panic"
  std::string value;  // the failure's message
  Pairs tags;
  Pairs extra;  // left out of the JSON when empty
};

// The event as one JSON object with its keys in the protocol's order.
base::Result<std::string> EncodeEvent(const Event& event);

// 16 random bytes as 32 lower-case hexadecimal digits.
base::Result<std::string> NewID();

// Seconds since 1970 with the fraction down to microseconds: "1700000000.25".
std::string FormatTimestamp(std::chrono::system_clock::time_point time);

}  // namespace velmora::errreport
