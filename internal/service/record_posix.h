// The Linux manager's forms: a service's record as a file under kRecordsDir, and the requests
// and answers on the manager's socket. Both are lines of "key value"; texts hold no line break,
// carriage return or NUL, which the manager refuses with code 87.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/service/manager.h"

namespace velmora::service::record {

// Everything the manager keeps of one service.
struct Record {
  std::string name;  // as created; names match without regard to letter case
  ServiceConfig config;
  FailureActions failure;
  std::vector<std::string> privileges;
  bool delete_pending = false;
  friend bool operator==(const Record&, const Record&) = default;
};

// The file form: a first line "velmora-service 1", then every key once, in a fixed order.
// ParseRecord takes only that form (canonical numbers, no unknown, missing or repeated key), so
// a record it reads formats back to the same bytes.
std::string FormatRecord(const Record& record);
base::Result<Record> ParseRecord(std::string_view text);

// A name the manager keeps: 1 to 80 letters, digits, '.', '_' or '-', not starting with '.' or
// '-' (it names the record's file and the service's system group).
bool ValidName(std::string_view name);
// A text the forms can hold.
bool ValidText(std::string_view text);
// Privilege names: letters and digits only.
bool ValidPrivilege(std::string_view name);
// The name's key: lower case.
std::string Key(std::string_view name);

using Fields = std::vector<std::pair<std::string, std::string>>;

// One request or answer: a head line and fields. Requests: "<op> <name>" (ops: list, query,
// config, failure, privileges, create, change, set-failure, set-privileges, start, control,
// delete). Answers: "ok" with fields, or "error <code> <text>".
struct Message {
  std::string head;
  Fields fields;
};
std::string FormatMessage(const Message& message);
base::Result<Message> ParseMessage(std::string_view text);

// The pieces of a record as fields, for the requests that carry them.
Fields ConfigFields(const ServiceConfig& config);
base::Result<ServiceConfig> ConfigOf(const Fields& fields);
Fields FailureFields(const FailureActions& actions);
base::Result<FailureActions> FailureOf(const Fields& fields);
Fields PrivilegeFields(const std::vector<std::string>& names);
base::Result<std::vector<std::string>> PrivilegesOf(const Fields& fields);
Fields StatusFields(const ServiceStatus& status);
base::Result<ServiceStatus> StatusOf(const Fields& fields);

}  // namespace velmora::service::record
