// velmora-connect: the administrator's commands and, with run, the connector service.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cmd/velmora-connect/app.h"
#include "cmd/velmora-connect/dispatch.h"
#include "internal/base/async.h"
#include "internal/errreport/reporter.h"

namespace {

using namespace velmora;

int realMain(std::vector<std::string> args, std::ostream& out, std::ostream& errOut) {
  const connect::app a = connect::defaultApp(out, errOut);
  return errreport::Guard("main", [&] { return connect::runApp(std::move(args), a); });
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, so that every later fault has a reporter.
  std::shared_ptr<errreport::Reporter> reporter =
      errreport::New(VELMORA_REPORT_KEY, VELMORA_VERSION, VELMORA_DEFAULT_SERVER);
  errreport::SetCurrentReporter(reporter);
  base::SetPanicHook(errreport::ReportTaskPanics("main"));
  const int code = realMain(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
  errreport::Flush();
  std::cout.flush();
  std::cerr.flush();
  return code;
}
