// The manager's record reader on arbitrary files. Besides sanitizer cleanliness: a record it
// accepts formats back to exactly the bytes it read (the form is canonical), and a request it
// accepts reads back the same after formatting.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/service/record_posix.h"

using namespace velmora::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = record::ParseRecord(text)) {
    if (record::FormatRecord(*parsed) != text) {
      std::fprintf(stderr, "a record read back otherwise\n");
      std::abort();
    }
  }
  if (auto message = record::ParseMessage(text)) {
    auto again = record::ParseMessage(record::FormatMessage(*message));
    if (!again || again->head != message->head || again->fields != message->fields) {
      std::fprintf(stderr, "a message read back otherwise\n");
      std::abort();
    }
    // The pieces a request carries: what is read is written back the same.
    const auto& fields = message->fields;
    auto config = record::ConfigOf(fields);
    auto failure = record::FailureOf(fields);
    auto privileges = record::PrivilegesOf(fields);
    auto status = record::StatusOf(fields);
    auto same = [](const auto& read, const auto& reread) { return reread && *reread == *read; };
    if ((config && !same(config, record::ConfigOf(record::ConfigFields(*config)))) ||
        (failure && !same(failure, record::FailureOf(record::FailureFields(*failure)))) ||
        (privileges &&
         !same(privileges, record::PrivilegesOf(record::PrivilegeFields(*privileges)))) ||
        (status && !same(status, record::StatusOf(record::StatusFields(*status))))) {
      std::fprintf(stderr, "a request's piece read back otherwise\n");
      std::abort();
    }
  }
  return 0;
}

extern "C" void VelmoraFuzzSeeds(void (*add)(const std::uint8_t*, std::size_t)) {
  record::Record r;
  r.name = "velmora-screen-launcher";
  r.config.command_line = R"("/opt/velmora-connect/versions/1.75.0/x.exe" run)";
  r.failure.restart_delays = {std::chrono::seconds(5), std::chrono::seconds(10)};
  r.privileges = {"SeTcbPrivilege", "SeChangeNotifyPrivilege"};
  const std::string seeds[] = {record::FormatRecord(r),
                               record::FormatRecord({}),
                               "create svc\ntype 16\nstart 2\n",
                               "error 1060 missing\n",
                               "ok\nstate 4\ncontrols 5\nexit 0\nhint 0\npid 7\ndeleted 0\n",
                               "set-failure x\nrestart 5000 10000\nreset 86400\nnonzero 1\n"};
  for (const std::string& seed : seeds) {
    add(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
  }
}
